// search_files: a walk with cheap filters first and the content filter last, on a deadline-bounded thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ru-office/dates.hpp"
#include "tools/args.hpp"
#include "tools/file_search/extract_text.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/common.hpp"
#include "tools/files/deadline.hpp"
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

std::expected<std::optional<std::int64_t>, base::Failure> read_date_filter(const Json& args, const std::string& key,
                                                                           bool end_of_day) {
  const auto text = optional_string_arg(args, key);
  if (!text || base::trim_unicode_space(*text).empty()) return std::optional<std::int64_t>{};
  auto date = ru::parse_date_any(*text);
  if (!date) return std::unexpected(key + ": " + date.error());
  auto instant = local_instant(*date, end_of_day ? 86399 : 0);
  if (!instant) return std::unexpected(key + ": некорректная дата");
  return instant;
}

// Up to 80 characters either side of the first match (at byte `at` of the lower-cased text `low`), from the
// original text when lower-casing kept its number of characters, white space collapsed.
std::string make_snippet(std::string_view text, std::string_view low, std::size_t at, std::size_t needle_chars) {
  const std::size_t p = base::utf8_count(low.substr(0, at));
  const std::string_view source = base::utf8_count(text) == p + base::utf8_count(low.substr(at)) ? text : low;
  const std::size_t begin = base::utf8_offset(source, p < 80 ? 0 : p - 80);
  const std::size_t end = base::utf8_offset(source, p + needle_chars + 80);
  return collapse_space(base::utf8_decode(source.substr(begin, end - begin)));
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

// A folder whose files wait for the content filter, held open while they do. They are opened by their names
// relative to it, which spares the resolution of a full path per file and keeps a link put in the place of a
// folder above them after the walk passed from taking the read elsewhere (the open of the name itself refuses a
// link). `open` counts the folders held, so that a search keeps a bounded number of descriptors.
class HeldFolder {
 public:
  // `fd` -1: the folder could not be held, its files are opened by their paths.
  HeldFolder(std::string_view path, int fd, std::atomic<int>& open) : path_(path), fd_(fd), open_(open) {
    if (fd_ >= 0) open_.fetch_add(1);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() {
    if (fd_ < 0) return;
    ::close(fd_);
    open_.fetch_sub(1);
  }
  [[nodiscard]] const std::string& path() const { return path_; }  // ends with a slash
  [[nodiscard]] int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
  std::atomic<int>& open_;
};

// A file that passed the filters of its name and waits for the others, the content filter last. Only hits get
// their path written out.
struct ContentCandidate {
  std::shared_ptr<const HeldFolder> folder;
  std::string name;
  std::string extension;
  bool checked = false;
  std::optional<Json> match;  // a hit: its entry of the reply

  [[nodiscard]] std::string path() const { return folder->path() + name; }
};

// Up to 80 characters either side of the hit at byte `at` of the valid UTF-8 `text`, counted from the hit in
// both directions (what make_snippet gives for the hit's character offset, without counting the text before it).
std::string snippet_at(std::string_view text, std::size_t at, std::size_t needle_chars) {
  std::size_t begin = at;
  for (int k = 0; k < 80 && begin > 0; ++k) {
    --begin;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
  }
  const std::size_t end = at + base::utf8_offset(text.substr(at), needle_chars + 80);
  return collapse_space(base::utf8_decode(text.substr(begin, end - begin)));
}

// The snippet of the first hit of `f.contains` in the text; nothing when the text does not hold it.
std::optional<std::string> match_text(const SearchText& found, const Filters& f) {
  const std::string& text = found.text;
  if (!found.low) {
    // Matched in the text's own bytes, whose characters its lower case keeps one for one.
    const auto at = f.needle->find_in(text);
    if (!at) return std::nullopt;
    return snippet_at(text, *at, f.needle->chars());
  }
  const std::string& low = *found.low;
  const void* hit = ::memmem(low.data(), low.size(), f.contains.data(), f.contains.size());
  if (hit == nullptr) return std::nullopt;
  const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - low.data());
  return make_snippet(text, low, at, f.needle->chars());
}

void take_hit(ContentCandidate& candidate, FileFacts& facts, std::optional<std::string> snippet) {
  if (!snippet) return;
  Json match = match_of(candidate.path(), candidate.name, facts);
  match["matched_by"] = "content";
  match["snippet"] = std::move(*snippet);
  candidate.match = std::move(match);
}

// A plain-text file, which the walk saw as a regular file: opened first and its facts taken from the open
// file, so that a search costs it an open, an fstat, one read and a close. The open follows no final link
// (the walk follows none) and cannot block on a FIFO or device that took the name's place; whatever fails
// to open as a regular file holds no hit.
void check_plain_text(ContentCandidate& candidate, const Filters& f) {
  const int folder = candidate.folder->fd();
  auto file = folder >= 0 ? base::open_file_at(folder, candidate.name.c_str(), false)
                          : base::open_file_at(AT_FDCWD, candidate.path().c_str(), false);
  if (!file) return;
  FileFacts facts = facts_of(&file->info, f);
  if (!facts.passes || file->size > kPlainTextLimit) {
    ::close(file->fd);
    return;
  }
  auto bytes = base::read_opened_file(*file);
  if (!bytes) return;
  take_hit(candidate, facts, match_text(plain_text_to_match(std::move(*bytes)), f));
}

// Runs the size, date and content filters on one file: whether it holds `f.contains`, and its entry of the reply
// when it does.
void check_content(ContentCandidate& candidate, const Filters& f) {
  candidate.checked = true;
  if (is_plain_text_extension(candidate.extension)) return check_plain_text(candidate, f);
  // No reader for the type: nothing to match, nothing to ask of the file.
  if (!is_document_extension(candidate.extension)) return;
  const std::string path = candidate.path();
  FileFacts facts = file_facts(path, f);
  if (!facts.passes) return;
  auto found = extract_text_to_match(path, candidate.extension, facts.regular_size);
  if (!found || !*found) return;
  take_hit(candidate, facts, match_text(**found, f));
}

// Files are read and matched by a few threads kept for the whole search while the walk goes on (reading and
// matching a file's text is what a content search spends its time on). The walk hands them its files a batch at
// a time, and the hits are taken batch after batch in the walk's order, so the reply and its match cap are what a
// search one file after another gives.
constexpr std::size_t kContentBatch = 256;
// A batch also closes at this many folders, and the walk waits for the oldest batch while too many folders are
// held: a tree of one file a folder must not take the descriptors its files are to be opened with.
constexpr std::size_t kBatchFolders = 16;

// The folders a search may hold open: 256, or a quarter of the descriptors the process may have.
int held_folders_most() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 4, 1, 256));
}
// Batches handed over and not yet taken, at most: how far the walk runs ahead of the hits it takes.
constexpr std::size_t kBatchesAhead = 8;
// Below this many plain-text files a search is not worth a thread.
constexpr std::size_t kParallelFrom = 16;

// The threads a search reads with: one a processor this process may run on, twelve at most (past that the
// reads wait on each other in the kernel).
unsigned content_threads() {
  static const unsigned count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const unsigned cores = allowed > 0 ? static_cast<unsigned>(allowed) : std::thread::hardware_concurrency();
    return std::clamp(cores, 1U, 12U);
  }();
  return count;
}

// True for the files whose reader may run beside others: plain text, read and decoded by this code alone.
// Document readers (PDF, office files) run on the walk's own thread.
bool reads_in_parallel(const std::string& extension) {
  return !is_document_extension(extension);
}

// The files of one batch, and how far the threads got with them.
struct Batch {
  std::vector<ContentCandidate> files;
  std::vector<std::size_t> parallel;  // the files the threads read, by index
  std::atomic<std::size_t> next{0};   // the next of `parallel` to claim
  std::atomic<std::size_t> done{0};   // those of `parallel` claimed and through
};

// The content filter over the walk's batches. `past` (the time is up or the caller went) is asked before each
// file; a file after it stays unchecked. Batches stay until the search ends (taken ones emptied), so that a
// thread never holds one that went.
class ContentCheck {
 public:
  using Past = std::function<bool()>;

  ContentCheck(const Filters& f, Past past) : f_(f), past_(std::move(past)) {}
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;
  // The search over, or given up: the threads stop after their file.
  ~ContentCheck() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      ending_ = true;
    }
    more_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  [[nodiscard]] std::size_t waiting() const { return batches_.size() - taken_; }
  // The hits found so far in the batches handed over, in whatever order they were read.
  [[nodiscard]] std::size_t hits() const { return hits_.load(std::memory_order_relaxed); }

  void add(std::vector<ContentCandidate> files) {
    std::size_t parallel = 0;
    {
      std::lock_guard lock(mutex_);
      Batch& batch = batches_.emplace_back();
      batch.files = std::move(files);
      for (std::size_t i = 0; i < batch.files.size(); ++i) {
        if (reads_in_parallel(batch.files[i].extension)) batch.parallel.push_back(i);
      }
      parallel = batch.parallel.size();
    }
    if (threads_.empty() && (parallel >= kParallelFrom || batches_.size() > 1)) {
      for (unsigned t = 0; t < content_threads(); ++t) threads_.emplace_back([this] { work(); });
    }
    // One thread woken here, the others by the threads that wake (waking a dozen would cost the walk more than
    // it spends on a batch).
    more_.notify_one();
  }

  // True when the oldest batch not yet taken is checked through.
  [[nodiscard]] bool oldest_ready() const {
    const Batch& batch = batches_[taken_];
    return batch.done.load() == batch.parallel.size();
  }

  // The oldest batch not yet taken, every file checked that the time allowed: its threads' part helped with and
  // waited for, then the rest on this thread.
  std::vector<ContentCandidate> take_oldest() {
    Batch& batch = batches_[taken_++];
    drain(batch);
    {
      std::unique_lock lock(mutex_);
      through_.wait(lock, [&] { return batch.done.load() == batch.parallel.size(); });
    }
    for (auto& candidate : batch.files) {
      if (candidate.checked || reads_in_parallel(candidate.extension)) continue;
      if (past_()) break;
      check_content(candidate, f_);
      if (candidate.match) hits_.fetch_add(1, std::memory_order_relaxed);
    }
    return std::move(batch.files);
  }

 private:
  void work() {
    for (std::size_t at = 0;; ++at) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return ending_ || at < batches_.size(); });
        if (ending_) return;
        batch = &batches_[at];
      }
      if (batch->next.load() + kParallelFrom < batch->parallel.size()) more_.notify_one();
      drain(*batch);
    }
  }

  // Claims and checks files of the batch until none is left to claim.
  void drain(Batch& batch) {
    const std::size_t count = batch.parallel.size();
    for (std::size_t k; (k = batch.next.fetch_add(1)) < count;) {
      if (stop_.load(std::memory_order_relaxed) || past_()) {
        stop_ = true;
      } else {
        auto& candidate = batch.files[batch.parallel[k]];
        check_content(candidate, f_);
        if (candidate.match) hits_.fetch_add(1, std::memory_order_relaxed);
      }
      if (batch.done.fetch_add(1) + 1 == count) {
        std::lock_guard lock(mutex_);
        through_.notify_all();
      }
    }
  }

  const Filters& f_;
  Past past_;
  std::mutex mutex_;
  std::condition_variable more_;     // a batch was added, or the search ends
  std::condition_variable through_;  // a batch was checked through
  std::deque<Batch> batches_;        // added under the mutex; elements never move
  std::size_t taken_ = 0;
  bool ending_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> hits_{0};
  std::vector<std::jthread> threads_;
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

  // The files waiting for the content filter: the batch being gathered, and those handed to the threads. Hits go
  // into the matches in the walk's order; false once the search is to stop (the match cap reached or the time up).
  std::atomic<int> held_folders{0};
  const int held_folders_cap = held_folders_most();
  std::shared_ptr<const HeldFolder> folder;  // the folder of the last file gathered
  std::optional<ContentCheck> check;
  if (!f.contains.empty()) check.emplace(f, time_is_up);
  std::vector<ContentCandidate> batch;
  std::size_t batch_folders = 0;
  bool walk_out_of_time = false;
  auto take_oldest = [&] {
    // The batch's folders are let go as it goes.
    for (auto& candidate : check->take_oldest()) {
      if (!candidate.checked) {
        stopped_by = "time";
        return false;
      }
      if (!candidate.match) continue;
      matches.push_back(std::move(*candidate.match));
      if (matches.size() >= options.match_cap) {
        stopped_by = "limit";
        return false;
      }
    }
    return true;
  };
  // Once the batches handed over hold as many hits as the cap, the first hits of the walk are all in them: the walk
  // stops there, and no file after them is read for a hit the reply would not hold.
  bool enough_hits = false;
  // Hands the gathered batch over and takes the batches checked through; waits for the oldest while the walk is
  // too far ahead or holds too many folders.
  auto hand_over = [&] {
    if (check->hits() >= options.match_cap) {
      enough_hits = true;
      return false;
    }
    check->add(std::move(batch));
    batch.clear();
    batch_folders = 0;
    while (check->waiting() > 0 &&
           (check->oldest_ready() || check->waiting() > kBatchesAhead || held_folders.load() >= held_folders_cap)) {
      if (!take_oldest()) return false;
    }
    return true;
  };
  // The folder listing the walk's file, held for its check; null when it cannot be (its file is then opened by
  // its path).
  auto folder_of = [&](const WalkEntry& entry) {
    const std::string_view listing = std::string_view(entry.path).substr(0, entry.path.size() - entry.name.size());
    if (folder != nullptr && listing == folder->path()) return folder;
    ++batch_folders;
    const int fd = entry.dir_fd >= 0 ? ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
    folder = std::make_shared<const HeldFolder>(listing, fd, held_folders);
    return folder;
  };

  // The clock is read every 32 entries of the walk (the first one included): reading it for each was a few
  // per cent of the walk's time.
  std::size_t visits = 0;
  walk_tree(f.root, {}, [&](const WalkEntry& entry) {
    if (visits++ % 32 == 0 && time_is_up()) {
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
    if (check) {
      // The other filters run beside the walk, with the content filter.
      if (!f.extensions) extension = file_extension(entry.name);
      batch.push_back({folder_of(entry), std::string(entry.name), std::move(extension), false, std::nullopt});
      const bool full =
          batch.size() >= kContentBatch || batch_folders >= kBatchFolders || held_folders.load() >= held_folders_cap;
      return !full || hand_over() ? WalkStep::next : WalkStep::stop;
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
  folder.reset();
  if (check && (!stopped_by || walk_out_of_time)) {
    // The files gathered last; what the batches handed over got to before the time ran out still counts.
    if (!stopped_by && !enough_hits && !batch.empty()) check->add(std::move(batch));
    while (check->waiting() > 0 && take_oldest()) {
    }
  }
  check.reset();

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
