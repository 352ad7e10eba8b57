// Markdown to document blocks, line by line: headings, paragraphs, flat lists and pipe tables. Every
// other construct is paragraph text, so what the user wrote stays in the document as written.
#include "tools/docx/markdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::docx {
namespace {

using Json = nlohmann::json;

// One pass from left to right over matches that do not overlap: taking "**" out of "a***b" leaves
// "a*b". `mark` must not be empty, since the search would then find it at the same place forever.
std::string without_all(std::string text, std::string_view mark) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
    out.append(text, from, at - from);
    from = at + mark.size();
  }
  out.append(text, from);
  return out;
}

std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_space(text));
}

// The length of a list marker at the start of `t` (its trailing space included), and whether it numbers.
std::optional<std::pair<std::size_t, bool>> list_marker(std::string_view t) {
  // The space after the sign is required, so "-5", "---" and a line opening with "**" are not list
  // items.
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return std::pair{2, false};
  // The bullet takes several bytes in UTF-8, so the length is measured instead of written as 2.
  if (t.starts_with("\u2022 ")) return std::pair{std::string_view("\u2022 ").size(), false};
  std::size_t digits = 0;
  while (digits < t.size() && digits < 4 && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // One to three digits, a dot or bracket, then a space. "12. text" returns 4: two digits, the dot
  // and the space. "2024. Text" counts four digits and stays paragraph text.
  if (digits >= 1 && digits <= 3 && t.size() >= digits + 2 && (t[digits] == '.' || t[digits] == ')') &&
      t[digits + 1] == ' ') {
    return std::pair{digits + 2, true};
  }
  return std::nullopt;
}

// A row of a pipe table: the cells between the outer bars, trimmed and without marks.
std::vector<std::string> table_cells(std::string_view t) {
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  // Without its outer bars "| a | b |" is " a | b ", which gives the cells "a" and "b". The part
  // after the last bar is pushed before the loop ends, so there is at least one cell, an empty one
  // if the line held nothing but bars.
  for (;;) {
    const auto bar = t.find('|');
    cells.push_back(strip_inline_marks(trimmed(t.substr(0, bar))));
    if (bar == std::string_view::npos) break;
    t.remove_prefix(bar + 1);
  }
  return cells;
}

// True for cells such as "---" and ":-:". One empty cell makes the row ordinary data, so a line of
// bars alone is no separator.
bool is_separator_row(const std::vector<std::string>& cells) {
  for (const auto& cell : cells) {
    if (cell.empty() || cell.find_first_not_of("-: ") != std::string::npos) return false;
  }
  return true;
}

bool wholly_bold(std::string_view text) {
  // Four characters of marks and at least one of text.
  if (text.size() < 5) return false;
  const bool stars = text.starts_with("**") && text.ends_with("**");
  const bool lines = text.starts_with("__") && text.ends_with("__");
  if (!stars && !lines) return false;
  // The inner check tells one span from two: "**a** and **b**" also starts and ends with stars,
  // but its inside still holds "**".
  return text.substr(2, text.size() - 4).find("**") == std::string_view::npos;
}

// Collects lines into the block that is open and emits it when a later line shows that it has
// ended. At most one of pending_, the list and rows_ holds anything between two lines, because
// each branch flushes the others before it adds its own. New kinds of line have to keep this, or
// blocks come out in the wrong order.
class LineReader {
 public:
  void line(std::string_view text) {
    const std::string_view t = base::trim_unicode_space(text);
    // The line cut on the right only, so that its indentation can still be seen: in "  ab " the
    // trimmed part starts at 2 and has length 2, so raw is the first 4 bytes. This relies on `t`
    // being a view into `text`.
    const std::string_view raw =
        t.empty() ? std::string_view{} : text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
    if (t.starts_with('|')) {
      flush_paragraph();
      flush_list();
      auto cells = table_cells(t);
      if (is_separator_row(cells)) {
        // A separator is not stored as a row. Directly after the first row it marks that row as
        // the header; as the first line of a table it marks nothing.
        header_ = rows_.size() == 1;
      } else {
        rows_.push_back(std::move(cells));
      }
      return;
    }
    // Any line that does not start with a bar ends the table, a blank one included.
    flush_table();
    if (t.empty()) {
      flush_paragraph();
      flush_list();
      return;
    }
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    // One to six hashes and a space. "#tag", seven hashes or hashes with no text after them fall
    // through and become paragraph text.
    if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
      flush_paragraph();
      flush_list();
      // Levels deeper than 3 are folded into 3, so "#### x" gives level 3.
      out_.push_back(Json{{"type", "heading"},
                          {"level", std::min<std::size_t>(hashes, 3)},
                          {"text", strip_inline_marks(trimmed(t.substr(hashes)))}});
      return;
    }
    // The marker is looked for in the trimmed line, so an indented item joins the same flat list.
    // Its written number is dropped with the marker.
    if (auto marker = list_marker(t)) {
      flush_paragraph();
      const char* kind = marker->second ? "numbered" : "bullets";
      // A change from bullets to numbers, or back, closes the list and starts a second block.
      if (list_ && list_kind_ != kind) flush_list();
      if (!list_) {
        list_ = true;
        list_kind_ = kind;
      }
      items_.push_back(strip_inline_marks(trimmed(t.substr(marker->first))));
      return;
    }
    if (list_) {
      // An indented line without a marker continues the last item. An open list has at least one
      // item, because the branch above pushes one as soon as it opens it, so back() is valid.
      // After a blank line the list is closed and the same line would start a paragraph.
      if (raw.starts_with(' ') || raw.starts_with('\t')) {
        items_.back() += ' ';
        items_.back() += strip_inline_marks(t);
        return;
      }
      flush_list();
    }
    pending_.emplace_back(t);
  }

  // Blocks are otherwise closed by the line after them, so the last one is flushed here. The
  // result is moved out, which makes a reader good for one text.
  Json finish() {
    flush_table();
    flush_paragraph();
    flush_list();
    return std::move(out_);
  }

 private:
  void flush_paragraph() {
    if (pending_.empty()) return;
    std::string joined;
    for (const auto& piece : pending_) {
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    pending_.clear();
    joined = trimmed(joined);
    // Judged on the joined text while its marks are still there: the lines "**a" and "b**" become
    // "**a b**", which is bold although neither line is by itself.
    const bool bold = wholly_bold(joined);
    out_.push_back(Json{{"type", "paragraph"}, {"text", strip_inline_marks(joined)}, {"bold", bold}});
  }
  void flush_list() {
    if (!list_) return;
    out_.push_back(Json{{"type", list_kind_}, {"items", std::move(items_)}});
    // items_ was moved from, so it is cleared explicitly before the next list uses it.
    items_.clear();
    list_ = false;
  }
  void flush_table() {
    if (!rows_.empty()) out_.push_back(Json{{"type", "table"}, {"rows", std::move(rows_)}, {"header", header_}});
    rows_.clear();
    // Reset together with the rows, so that the next table does not inherit the header flag.
    header_ = false;
  }

  Json out_ = Json::array();
  std::vector<std::string> pending_;
  bool list_ = false;
  std::string list_kind_;
  std::vector<std::string> items_;
  std::vector<std::vector<std::string>> rows_;
  bool header_ = false;
};

}  // namespace

std::string strip_inline_marks(std::string_view text) {
  return without_all(without_all(without_all(std::string(text), "**"), "__"), "`");
}

Json markdown_to_blocks(std::string_view text) {
  LineReader reader;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Handles lines that end in CR LF.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    reader.line(line);
    if (end == std::string_view::npos) break;
    // Text that ends with a newline is empty after this, so the loop stops without handing over an
    // extra blank line.
    text.remove_prefix(end + 1);
  }
  return reader.finish();
}
std::expected<Json, base::Failure> load_markdown_source(std::string_view path_arg) {
  auto path = absolute_path(path_arg);
  if (!path) return std::unexpected(path.error());
  const std::string shown = path_text(*path);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return std::unexpected(
        base::read_failure("source: файла " + shown + " нет — сначала запиши текст write_file", errno));
  }
  // Built ahead because several of the checks below return the same failure.
  const base::Failure not_text = base::parse_failure("source: " + shown + " — не текстовый файл в UTF-8");
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_text);
  const base::Failure too_big = base::too_large("source: файл " + shown + " больше 2 МБ — раздели документ на части");
  if (static_cast<std::uint64_t>(st.st_size) > kMarkdownSourceLimit) return std::unexpected(too_big);
  // The path may name something else by now than when stat looked at it. O_NONBLOCK keeps the open
  // from waiting on a named pipe, and the type is checked again on the descriptor itself.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(not_text);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(not_text);
  }
  // Read at most one byte past the limit, so that a file growing meanwhile cannot be read without bound.
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(not_text);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Tested after each chunk, so a file that grows is given up within one 64 KiB buffer past the
    // limit. A file of exactly 2 MiB passes.
    if (bytes.size() > kMarkdownSourceLimit) {
      ::close(fd);
      return std::unexpected(too_big);
    }
  }
  ::close(fd);
  // Checked on the whole text, since a chunk may end in the middle of a character.
  if (!base::is_valid_utf8(bytes)) return std::unexpected(not_text);
  Json blocks = markdown_to_blocks(bytes);
  // A file of nothing but blank lines gives no blocks either and is reported the same way.
  if (blocks.empty()) return std::unexpected("source: файл " + shown + " пустой");
  return blocks;
}

}  // namespace nivora::tools::docx
