// search_files: a walk with cheap filters first and the content filter last, on a deadline-bounded thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/files.hpp"
#include "ru-office/dates.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/files/deadline.hpp"
#include "tools/files/extract_text.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/glob.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/files/walk.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::files {
namespace {

// The local time `seconds_into_day` after midnight of `date`; the earlier instant of a repeated hour,
// nothing for a time that the clock skipped.
std::optional<std::int64_t> local_instant(const ru::Date& date, int seconds_into_day) {
  std::optional<std::int64_t> best;
  for (const int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = seconds_into_day / 3600;
    tm.tm_min = seconds_into_day / 60 % 60;
    tm.tm_sec = seconds_into_day % 60;
    tm.tm_isdst = dst;
    std::tm wanted = tm;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday ||
        back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec) {
      continue;
    }
    if (!best || t < *best) best = t;
  }
  return best;
}

std::expected<std::optional<std::int64_t>, std::string> read_date_filter(const Json& args, const std::string& key,
                                                                         bool end_of_day) {
  const auto text = optional_string_arg(args, key);
  if (!text || base::trim_unicode_space(*text).empty()) return std::optional<std::int64_t>{};
  auto date = ru::parse_date_any(*text);
  if (!date) return std::unexpected(key + ": " + date.error());
  auto instant = local_instant(*date, end_of_day ? 86399 : 0);
  if (!instant) return std::unexpected(key + ": некорректная дата");
  return instant;
}

// Up to 80 characters either side of a match at character `p` of `source`, white space collapsed.
std::string snippet_around(std::string_view source, std::size_t p, std::size_t needle_chars) {
  const std::size_t begin = base::utf8_offset(source, p < 80 ? 0 : p - 80);
  const std::size_t end = base::utf8_offset(source, p + needle_chars + 80);
  return collapse_space(base::utf8_decode(source.substr(begin, end - begin)));
}

// The snippet of the first match (at byte `at` of the lower-cased text `low`), from the original text when
// lower-casing kept its number of characters.
std::string make_snippet(std::string_view text, std::string_view low, std::size_t at, std::size_t needle_chars) {
  const std::size_t p = base::utf8_count(low.substr(0, at));
  const std::string_view source = base::utf8_count(text) == p + base::utf8_count(low.substr(at)) ? text : low;
  return snippet_around(source, p, needle_chars);
}

struct Filters {
  std::string root;
  std::string pattern;
  std::string name_contains;
  std::string contains;
  std::optional<CaselessNeedle> needle;  // `contains`, to find in a text without lowering it
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::int64_t> after, before;
  std::optional<std::uint64_t> min_size, max_size;
};

// What a match tells of its file, and whether the file passes the size and date filters.
struct FileFacts {
  bool passes = false;
  Json size = nullptr;
  Json modified = nullptr;
  std::optional<std::uint64_t> regular_size;
};

// `st`: the file's stat, null when it could not be taken.
FileFacts facts_of(const struct stat* st_or_null, const Filters& f) {
  FileFacts facts;
  std::optional<std::int64_t> mtime;
  if (st_or_null != nullptr) {
    const struct stat& st = *st_or_null;
    if (S_ISREG(st.st_mode)) facts.regular_size = static_cast<std::uint64_t>(st.st_size);
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    if ((f.min_size && bytes < *f.min_size) || (f.max_size && bytes > *f.max_size)) return facts;
    facts.size = bytes;
    mtime = epoch_seconds(st.st_mtim.tv_sec);
    if (mtime) facts.modified = *mtime;
  }
  if (f.after && (!mtime || *mtime < *f.after)) return facts;
  if (f.before && (!mtime || *mtime > *f.before)) return facts;
  facts.passes = true;
  return facts;
}

FileFacts file_facts(const std::string& path, const Filters& f) {
  struct stat st {};
  return facts_of(::stat(path.c_str(), &st) == 0 ? &st : nullptr, f);
}

Json match_of(std::string_view path, std::string_view name, FileFacts& facts) {
  Json match;
  match["name"] = base::lossy_utf8(name);
  match["path"] = base::lossy_utf8(path);
  match["size"] = std::move(facts.size);
  match["modified"] = std::move(facts.modified);
  return match;
}

// A file that passed the filters of its name and waits for the others, the content filter last.
struct ContentCandidate {
  std::string path;
  std::size_t name_at = 0;  // where its name starts in `path`
  std::string extension;
  bool checked = false;
  bool hit = false;
  FileFacts facts;
  std::string snippet;
};

// Whether the text holds `f.contains`, and the snippet of the first hit.
void match_text(ContentCandidate& candidate, const SearchText& found, const Filters& f) {
  const std::string& text = found.text;
  if (!found.low) {
    // Matched in the text's own bytes, whose characters its lower case keeps one for one.
    const auto at = f.needle->find_in(text);
    if (!at) return;
    candidate.hit = true;
    candidate.snippet = snippet_around(text, base::utf8_count(std::string_view(text).substr(0, *at)), f.needle->chars());
    return;
  }
  const std::string& low = *found.low;
  const void* hit = ::memmem(low.data(), low.size(), f.contains.data(), f.contains.size());
  if (hit == nullptr) return;
  const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - low.data());
  candidate.hit = true;
  candidate.snippet = make_snippet(text, low, at, f.needle->chars());
}

// A plain-text file, which the walk saw as a regular file: opened first and its facts taken from the open
// file, so that a search costs it an open, an fstat, one read and a close. The open follows no final link
// (the walk follows none) and cannot block on a FIFO or device that took the name's place; whatever fails
// to open as a regular file holds no hit.
void check_plain_text(ContentCandidate& candidate, const Filters& f) {
  auto file = base::open_file_at(AT_FDCWD, candidate.path.c_str(), false);
  if (!file) return;
  candidate.facts = facts_of(&file->info, f);
  if (!candidate.facts.passes || file->size > kPlainTextLimit) {
    ::close(file->fd);
    return;
  }
  auto bytes = base::read_opened_file(*file);
  if (!bytes) return;
  match_text(candidate, plain_text_to_match(std::move(*bytes)), f);
}

// Runs the size, date and content filters on one file: whether it holds `f.contains`, and the snippet of the
// first hit.
void check_content(ContentCandidate& candidate, const Filters& f) {
  candidate.checked = true;
  if (is_plain_text_extension(candidate.extension)) return check_plain_text(candidate, f);
  // No reader for the type: nothing to match, nothing to ask of the file.
  if (!is_document_extension(candidate.extension)) return;
  candidate.facts = file_facts(candidate.path, f);
  if (!candidate.facts.passes) return;
  auto found = extract_text_to_match(candidate.path, candidate.extension, candidate.facts.regular_size);
  if (!found || !*found) return;
  match_text(candidate, **found, f);
}

// Files are read and matched a batch at a time, the plain-text ones by several threads while the walk goes on
// to gather the next batch (reading and folding a file's text is what a content search spends its time on);
// the hits are taken in the walk's order, so the reply and its match cap are what a search one file after
// another gives.
constexpr std::size_t kContentBatch = 512;
// Below this many plain-text files a batch is not worth a thread.
constexpr std::size_t kParallelFrom = 16;

unsigned content_threads() {
  static const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
  return count;
}

// True for the files whose reader may run beside others: plain text, read and decoded by this code alone.
// Document readers (PDF, office files) run on the walk's own thread.
bool reads_in_parallel(const std::string& extension) {
  return !is_document_extension(extension);
}

// One batch under the content filter. `past` (the time is up or the caller went) is asked before each file;
// a file after it stays unchecked.
class BatchCheck {
 public:
  using Past = std::function<bool()>;

  BatchCheck(std::vector<ContentCandidate> batch, const Filters& f, Past past)
      : batch_(std::move(batch)), f_(f), past_(std::move(past)) {
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (reads_in_parallel(batch_[i].extension)) parallel_.push_back(i);
    }
    if (parallel_.size() < kParallelFrom) return;
    for (unsigned t = 0; t < content_threads(); ++t) threads_.emplace_back([this] { work(); });
  }
  BatchCheck(const BatchCheck&) = delete;
  BatchCheck& operator=(const BatchCheck&) = delete;
  // A batch given up: its threads stop after their file.
  ~BatchCheck() { stop_ = true; }

  // The batch, every file checked that the time allowed: the threads waited for, then the rest on this thread.
  std::vector<ContentCandidate>& finish() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    work();
    for (auto& candidate : batch_) {
      if (candidate.checked || reads_in_parallel(candidate.extension)) continue;
      if (past_()) break;
      check_content(candidate, f_);
    }
    return batch_;
  }

 private:
  void work() {
    for (std::size_t k; !stop_.load(std::memory_order_relaxed) && (k = next_.fetch_add(1)) < parallel_.size();) {
      if (past_()) {
        stop_ = true;
        break;
      }
      check_content(batch_[parallel_[k]], f_);
    }
  }

  std::vector<ContentCandidate> batch_;
  const Filters& f_;
  Past past_;
  std::vector<std::size_t> parallel_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;  // declared last: joined before the members they use go
};

ToolResult search_match(const Json& args, const SearchOptions& options, const std::atomic<bool>& abandoned) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  struct stat root_st {};
  if (::stat(path->c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    return std::unexpected("Каталог не найден: " + path_text(*path));
  }
  Filters f;
  f.root = path->native();
  f.pattern = optional_string_arg(args, "pattern").value_or("**/*");
  if (auto name = optional_string_arg(args, "name_contains")) f.name_contains = base::lower_text(*name);
  if (auto text = optional_string_arg(args, "contains")) f.contains = base::lower_text(base::trim_unicode_space(*text));
  f.needle.emplace(f.contains);
  if (args.contains("extensions") && args["extensions"].is_array())
    f.extensions = read_extensions_arg(args["extensions"]);
  auto after = read_date_filter(args, "modified_after", false);
  if (!after) return std::unexpected(after.error());
  auto before = read_date_filter(args, "modified_before", true);
  if (!before) return std::unexpected(before.error());
  f.after = *after;
  f.before = *before;
  f.min_size = optional_count_arg(args, "min_size");
  f.max_size = optional_count_arg(args, "max_size");
  auto glob = GlobMatcher::compile(f.pattern);
  if (!glob) return std::unexpected("Некорректная glob-маска: " + glob.error());

  const auto deadline = std::chrono::steady_clock::now() + options.walk_budget;
  std::set<std::string> skipped;
  Json matches = Json::array();
  std::optional<std::string> stopped_by;
  const std::size_t root_len = f.root.size() + (f.root.ends_with('/') ? 0 : 1);
  const auto time_is_up = [&] { return std::chrono::steady_clock::now() >= deadline || abandoned.load(); };

  // The files waiting for the content filter: the batch being gathered, and the one before it under check.
  // Hits go into the matches in the walk's order; false once the search is to stop (the match cap reached or
  // the time up).
  std::vector<ContentCandidate> batch;
  std::unique_ptr<BatchCheck> checking;
  bool walk_out_of_time = false;
  auto take = [&](BatchCheck& check) {
    for (auto& candidate : check.finish()) {
      if (!candidate.checked) {
        stopped_by = "time";
        return false;
      }
      if (!candidate.hit) continue;
      const std::string_view file = candidate.path;
      Json match = match_of(file, file.substr(candidate.name_at), candidate.facts);
      match["matched_by"] = "content";
      match["snippet"] = std::move(candidate.snippet);
      matches.push_back(std::move(match));
      if (matches.size() >= options.match_cap) {
        stopped_by = "limit";
        return false;
      }
    }
    return true;
  };
  // Starts the check of the gathered batch and takes the one before it.
  auto take_batch = [&] {
    auto started = std::make_unique<BatchCheck>(std::move(batch), f, time_is_up);
    batch.clear();
    const bool go_on = checking == nullptr || take(*checking);
    checking = std::move(started);
    return go_on;
  };

  walk_tree(f.root, {}, [&](const WalkEntry& entry) {
    if (time_is_up()) {
      stopped_by = "time";
      walk_out_of_time = true;
      return WalkStep::stop;
    }
    if (entry.type == EntryType::directory) {
      return skip_heavy_dir(entry, f.pattern, skipped) ? WalkStep::skip_subtree : WalkStep::next;
    }
    if (entry.type != EntryType::file) return WalkStep::next;
    const std::string_view relative = std::string_view(entry.path).substr(root_len);
    if (!glob->matches(relative)) return WalkStep::next;
    if (!f.name_contains.empty() && base::lower_text(entry.name).find(f.name_contains) == std::string::npos) {
      return WalkStep::next;
    }
    std::string extension;
    if (f.extensions) {
      extension = file_extension(entry.name);
      bool hit = false;
      for (const auto& wanted : *f.extensions) hit = hit || (!extension.empty() && wanted == extension);
      if (!hit) return WalkStep::next;
    }
    if (!f.contains.empty()) {
      // The other filters run beside the walk, with the content filter.
      if (!f.extensions) extension = file_extension(entry.name);
      batch.push_back({entry.path, entry.path.size() - entry.name.size(), std::move(extension), false, false, {}, {}});
      return batch.size() < kContentBatch || take_batch() ? WalkStep::next : WalkStep::stop;
    }
    auto facts = file_facts(entry.path, f);
    if (!facts.passes) return WalkStep::next;
    Json match = match_of(entry.path, entry.name, facts);
    matches.push_back(std::move(match));
    if (matches.size() >= options.match_cap) {
      stopped_by = "limit";
      return WalkStep::stop;
    }
    return WalkStep::next;
  });
  if (f.contains.empty()) {
    // No content filter: the walk made the matches itself.
  } else if (!stopped_by) {
    if (take_batch()) take(*checking);
  } else if (walk_out_of_time && checking != nullptr) {
    // What the batch under check got to before the time ran out still counts.
    take(*checking);
  }
  checking.reset();

  Json reply;
  reply["root"] = path_text(*path);
  reply["pattern"] = f.pattern;
  reply["count"] = matches.size();
  reply["matches"] = std::move(matches);
  reply["truncated"] = stopped_by.has_value();
  if (stopped_by) reply["stopped_by"] = *stopped_by;
  if (!skipped.empty()) reply["skipped_dirs"] = Json(std::vector<std::string>(skipped.begin(), skipped.end()));
  if (!f.contains.empty()) reply["searched_content"] = true;
  return reply;
}

}  // namespace

ToolResult search_files(const Json& args, const SearchOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  auto remembered = required_str_arg(args, "path");
  auto result = run_with_deadline(
      [args, options](const std::atomic<bool>& abandoned) { return search_match(args, options, abandoned); },
      started + options.handler_wait);
  if (result) return std::move(*result);
  Json reply;
  reply["path"] = remembered ? *remembered : std::string();
  reply["matches"] = Json::array();
  reply["count"] = 0;
  reply["stopped"] = "time";
  reply["note"] =
      "Каталог не ответил за отпущенное время — так ведут себя облачные папки (Google Drive, iCloud, Dropbox). Сузьте "
      "поиск "
      "подпапкой.";
  return reply;
}

ToolResult search_files(const Json& args) {
  return search_files(args, SearchOptions{});
}

}  // namespace nivora::tools::files
