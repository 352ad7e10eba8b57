// Linear-space Myers diff over interned lines, and hunk grouping for the file-change preview.
#include "tools/line_diff.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/utf8.hpp"

namespace nivora::tools {

// Compares two texts line by line and renders the difference as JSON hunks. preview_diff splits
// both texts, diff_lines turns the lines into integer ids and lets Myers mark the lines common to
// both, and a walk over those marks yields the edit script that preview_diff groups and counts.
// Lines are views into the caller's texts and edits are indexes into the line vectors, so both
// must stay alive while the script is used.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r') {
      // CR LF counts as one line end: in "a\r\nb" the CR at 1 gives end 3, the line "a\r\n", and i
      // = 2 so that the loop goes on at "b".
      const std::size_t end = (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
      i = end - 1;
    }
  }
  // Only an unterminated last line is added here, so "a\n" is one line, not two.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

namespace {

// Myers' divide and conquer on the middle snake; marks the lines of one longest common subsequence.
class Myers {
  const std::vector<int>& a_;
  const std::vector<int>& b_;

 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), keep_a_(a.size(), false), keep_b_(b.size(), false) {
    // Diagonals run from -(N+M+1) to N+M+1, and offset_ shifts them to start at index 0. With 2
    // and 1 lines that is -4 to 4, 9 slots.
    const std::size_t size = 2 * (a.size() + b.size()) + 3;
    forward_.assign(size, 0);
    backward_.assign(size, 0);
    offset_ = static_cast<long>(a.size() + b.size() + 1);
    run(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()));
  }

  std::vector<bool> keep_a_, keep_b_;

 private:
  // A run of equal lines from (x, y) to (u, v), relative to the range being searched; it may be
  // empty.
  struct Snake {
    long x, y, u, v;
  };

  // Marks are set in pairs and in matching order, so the nth kept line of one side equals the nth
  // kept line of the other. diff_lines relies on this.
  void keep(long x, long y) {
    keep_a_[static_cast<std::size_t>(x)] = true;
    keep_b_[static_cast<std::size_t>(y)] = true;
  }

  // Keeps the common start and end, then splits the rest at the middle snake. After trimming, at
  // least two edits remain with some on each side of the snake, so neither recursive call gets the
  // same range again.
  void run(long a0, long n, long b0, long m) {
    while (n > 0 && m > 0 && a_[a0] == b_[b0]) {
      keep(a0++, b0++);
      --n;
      --m;
    }
    while (n > 0 && m > 0 && a_[a0 + n - 1] == b_[b0 + m - 1]) {
      keep(a0 + n - 1, b0 + m - 1);
      --n;
      --m;
    }
    // With one side used up, the other side's remaining lines stay unmarked and become pure
    // insertions or removals.
    if (n == 0 || m == 0) return;
    const Snake s = middle_snake(a0, n, b0, m);
    run(a0, s.x, b0, s.y);
    for (long i = 0; i < s.u - s.x; ++i) keep(a0 + s.x + i, b0 + s.y + i);
    run(a0 + s.u, n - s.u, b0 + s.v, m - s.v);
  }

  long& vf(long k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  long& vb(long k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

  // Searches from both corners at once. vf(k) is the furthest x reached on diagonal k = x - y with
  // d edits, and vb is the same measured from the far corner. The paths meet when their x values
  // on one diagonal add up to at least n.
  Snake middle_snake(long a0, long n, long b0, long m) {
    const long delta = n - m;
    // The number of edits has the parity of delta, so an odd delta can only meet in the forward
    // pass and an even one in the backward pass.
    const bool odd = (delta & 1) != 0;
    const long max = (n + m + 1) / 2;
    // Seeds round 0, which reads diagonal 1 and so starts at x = 0.
    vf(1) = 0;
    vb(1) = 0;
    for (long d = 0; d <= max; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
        long y = x - k;
        const long x0 = x, y0 = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf(k) = x;
        const long kr = delta - k;
        // The backward pass has finished only round d - 1, so only its diagonals count. Other
        // slots may hold values from earlier calls, as the arrays are not cleared.
        if (odd && kr >= -(d - 1) && kr <= d - 1 && vf(k) + vb(kr) >= n) return {x0, y0, x, y};
      }
      for (long kr = -d; kr <= d; kr += 2) {
        long x = (kr == -d || (kr != d && vb(kr - 1) < vb(kr + 1))) ? vb(kr + 1) : vb(kr - 1) + 1;
        long y = x - kr;
        const long x0 = x, y0 = y;
        while (x < n && y < m && a_[a0 + n - 1 - x] == b_[b0 + m - 1 - y]) ++x, ++y;
        vb(kr) = x;
        const long k = delta - kr;
        // Backward coordinates are turned round: where that path stopped is the snake's start, and
        // where it began to slide is the end.
        if (!odd && k >= -d && k <= d && vf(k) + vb(kr) >= n) return {n - x, m - y, n - x0, m - y0};
      }
    }
    return {0, 0, 0, 0};  // not reached: the paths always meet by d = max
  }

  std::vector<long> forward_, backward_;
  long offset_ = 0;
};

std::string shown_text(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n') || line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const std::string_view shown = base::utf8_prefix(line, 400);
  // The ellipsis appears only when the prefix came back shorter than the line.
  return shown.size() == line.size() ? std::string(line) : std::string(shown) + "…";
}

}  // namespace

std::vector<Edit> diff_lines(const std::vector<std::string_view>& old_lines,
                             const std::vector<std::string_view>& new_lines) {
  // Lines compared by whole text through small integer ids.
  std::unordered_map<std::string_view, int> ids;
  // Both calls share one map, so ids agree across sides: old A, B, A becomes 0, 1, 0 and new B, C
  // becomes 1, 2.
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const auto a = intern(old_lines);
  const auto b = intern(new_lines);
  const Myers myers(a, b);
  std::vector<Edit> script;
  script.reserve(a.size() + b.size());
  std::uint32_t i = 0, j = 0;
  const auto n = static_cast<std::uint32_t>(a.size()), m = static_cast<std::uint32_t>(b.size());
  // Unless both current lines are kept, all removals up to the next kept line come out first, then
  // the insertions. A, B against A, C gives equal A, remove B, insert C.
  while (i < n || j < m) {
    if (i < n && j < m && myers.keep_a_[i] && myers.keep_b_[j]) {
      script.push_back({EditKind::equal, i++, j++});
      continue;
    }
    while (i < n && !myers.keep_a_[i]) script.push_back({EditKind::remove, i++, j});
    while (j < m && !myers.keep_b_[j]) script.push_back({EditKind::insert, i, j++});
  }
  return script;
}

nlohmann::json preview_diff(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = split_lines_keep_ends(old_text);
  const auto new_lines = split_lines_keep_ends(new_text);
  const auto script = diff_lines(old_lines, new_lines);

  // Counted over the whole script, so the totals stay complete even when the hunks are cut short.
  std::uint64_t added = 0, removed = 0;
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (script[k].kind == EditKind::insert) ++added;
    if (script[k].kind == EditKind::remove) ++removed;
    if (script[k].kind != EditKind::equal) changes.push_back(k);
  }

  nlohmann::json hunks = nlohmann::json::array();
  bool truncated = false;
  std::size_t emitted = 0;
  std::size_t c = 0;
  while (c < changes.size() && !truncated) {
    // One hunk: changes whose unchanged gaps are at most 6 lines.
    std::size_t last = c;
    while (last + 1 < changes.size() && changes[last + 1] - changes[last] - 1 <= 6) ++last;
    // Three lines of context each side; to is exclusive, hence the 4. Changes at 10 and 17 have a
    // gap of 6 and share one hunk, 7 to 20. At 10 and 18 the hunks are 7 to 13 and 15 to 21, so
    // hunks never overlap.
    const std::size_t from = changes[c] >= 3 ? changes[c] - 3 : 0;
    const std::size_t to = std::min(script.size(), changes[last] + 4);
    const Edit& first = script[from];
    nlohmann::json lines = nlohmann::json::array();
    for (std::size_t k = from; k < to; ++k) {
      // The limit counts lines over all hunks, and truncated is set only when a 601st line is due.
      if (emitted == 600) {
        truncated = true;
        break;
      }
      const Edit& e = script[k];
      const bool is_new = e.kind == EditKind::insert;
      nlohmann::json line = nlohmann::json::object();
      line["t"] = e.kind == EditKind::equal ? " " : is_new ? "+" : "-";
      line["s"] = shown_text(is_new ? new_lines[e.new_index] : old_lines[e.old_index]);
      lines.push_back(std::move(line));
      ++emitted;
    }
    // The limit can fall exactly on a hunk's first line; that empty hunk is dropped.
    if (!lines.empty()) {
      nlohmann::json hunk = nlohmann::json::object();
      // Every edit carries both cursors, so even a hunk that opens with an insertion has an old
      // position: the next old line, counted from 1.
      hunk["old_start"] = old_lines.empty() ? 1u : first.old_index + 1;
      hunk["new_start"] = new_lines.empty() ? 1u : first.new_index + 1;
      hunk["lines"] = std::move(lines);
      hunks.push_back(std::move(hunk));
    }
    c = last + 1;
  }
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = "text";
  out["hunks"] = std::move(hunks);
  out["added"] = added;
  out["removed"] = removed;
  out["truncated"] = truncated;
  return out;
}

}  // namespace nivora::tools
