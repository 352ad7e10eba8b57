// The stored heads of the chats, kept in "heads.cache" beside the chat files.
#include "src/conversations/head_cache.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "tools/trace.hpp"

namespace nivora::conversations {
namespace {

std::int64_t nanoseconds(const struct ::timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The next tab-ended field of `line` from `at`, moving `at` past its tab; nothing when there is no tab.
std::optional<std::string_view> field(std::string_view line, std::size_t& at) {
  const auto tab = line.find('\t', at);
  if (tab == std::string_view::npos) return std::nullopt;
  const auto value = line.substr(at, tab - at);
  at = tab + 1;
  return value;
}

template <class Number>
bool read_number(std::optional<std::string_view> text, Number& out) {
  if (!text || text->empty()) return false;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), out);
  return error == std::errc{} && end == text->data() + text->size();
}

// The end of the JSON string that opens at `at` (past its closing quote); npos when it is no JSON string.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++at >= text.size()) return std::string_view::npos;
    if (text[at] == 'u') {
      if (at + 4 >= text.size()) return std::string_view::npos;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(text[at + k]))) return std::string_view::npos;
      }
      at += 4;
    } else if (std::string_view("\"\\/bfnrt").find(text[at]) == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON number, true, false or null at `at`; npos when there is none.
std::size_t scalar_end(std::string_view text, std::size_t at) {
  for (const std::string_view word : {"true", "false", "null"}) {
    if (text.substr(at).starts_with(word)) return at + word.size();
  }
  const std::size_t start = at;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return std::string_view::npos;
  }
  if (at < text.size() && text[at] == '.' && (++at, !digits())) return std::string_view::npos;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return std::string_view::npos;
  }
  return at > start ? at : std::string_view::npos;
}

// A head as the store writes it: a compact JSON object whose values are strings, numbers, true, false or
// null (a head leaves a chat's objects and arrays out). The reply carries it as it is, so it is checked.
bool is_head_text(std::string_view text) {
  if (!text.starts_with('{') || !text.ends_with('}')) return false;
  if (text == "{}") return true;
  for (std::size_t at = 1;;) {
    if (at >= text.size() || text[at] != '"') return false;
    at = string_end(text, at);
    if (at == std::string_view::npos || at >= text.size() || text[at] != ':') return false;
    ++at;
    at = at < text.size() && text[at] == '"' ? string_end(text, at) : scalar_end(text, at);
    if (at == std::string_view::npos || at >= text.size()) return false;
    if (text[at] == '}') return at + 1 == text.size();
    if (text[at] != ',') return false;
    ++at;
  }
}

// The entries of a heads file, each given to `take`; false when anything in it is not as written (the file
// is then built anew). A head must be an object as the store writes it (or empty, for a file that is no chat).
template <class Take>
bool parse_entries(std::string_view text, const Take& take) {
  if (!text.starts_with(HeadCache::kFirstLine) || !text.ends_with('\n') || !base::is_valid_utf8(text)) return false;
  for (std::size_t at = HeadCache::kFirstLine.size(); at < text.size();) {
    const auto end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    std::size_t in = 0;
    const auto id = field(line, in);
    HeadEntry entry;
    if (!id || !is_valid_file_id(*id) || !read_number(field(line, in), entry.stamp.modified_ns) ||
        !read_number(field(line, in), entry.stamp.changed_ns) || !read_number(field(line, in), entry.stamp.size) ||
        !read_number(field(line, in), entry.stamp.file)) {
      return false;
    }
    const std::string_view head = line.substr(in);
    if (!head.empty() && !is_head_text(head)) return false;
    entry.head = head;
    take(*id, std::move(entry));
  }
  return true;
}

void append_line(std::string& text, const std::string& id, const HeadEntry& entry) {
  text += id;
  for (const auto number : {entry.stamp.modified_ns, entry.stamp.changed_ns}) (text += '\t') += std::to_string(number);
  for (const auto number : {entry.stamp.size, entry.stamp.file}) (text += '\t') += std::to_string(number);
  (text += '\t') += entry.head;
  text += '\n';
}

}  // namespace

FileStamp stamp_of(const struct ::stat& info) {
  return {nanoseconds(info.st_mtim), nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_size),
          static_cast<std::uint64_t>(info.st_ino)};
}

HeadCache::HeadCache(Background background) : background_(std::move(background)) {}

void HeadCache::open(const fs::path& folder) {
  {
    std::lock_guard guard(mutex_);
    if (folder_ == folder) return;
  }
  decltype(entries_) entries;
  if (auto text = base::read_whole_file(folder / kFileName)) {
    entries.reserve(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')));
    const bool whole = parse_entries(*text, [&entries](std::string_view id, HeadEntry entry) {
      entries.insert_or_assign(std::string(id), Stored{std::move(entry), 0});
    });
    if (!whole) entries.clear();
  }
  std::lock_guard guard(mutex_);
  if (folder_ == folder) return;  // opened meanwhile by another caller
  folder_ = folder;
  entries_ = std::move(entries);
  dirty_ = false;
}

std::uint64_t HeadCache::begin_pass() {
  std::lock_guard guard(mutex_);
  return ++pass_;
}

bool HeadCache::find(const fs::path& folder, const std::string& id, const FileStamp& stamp, std::string& head) {
  std::lock_guard guard(mutex_);
  if (folder_ != folder) return false;
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.entry.stamp != stamp) return false;
  found->second.seen = pass_;
  head = found->second.entry.head;
  return true;
}

void HeadCache::record(const fs::path& folder, const std::string& id, std::optional<HeadEntry> entry) {
  std::lock_guard guard(mutex_);
  if (folder_ != folder) return;
  if (entry) {
    entries_.insert_or_assign(id, Stored{std::move(*entry), pass_});
    dirty_ = true;
  } else if (entries_.erase(id) > 0) {
    dirty_ = true;
  }
}

void HeadCache::keep_seen(const fs::path& folder, std::uint64_t pass) {
  std::lock_guard guard(mutex_);
  if (folder_ != folder) return;
  // A pass begun meanwhile marks what it sees with its later number, so two passes at once keep both's.
  const auto erased = std::erase_if(entries_, [pass](const auto& item) { return item.second.seen < pass; });
  if (erased > 0) dirty_ = true;
}

void HeadCache::save_if_changed() {
  {
    std::lock_guard guard(mutex_);
    if (!dirty_ || save_queued_) return;
    save_queued_ = true;
  }
  auto run = [self = shared_from_this()] { self->save(); };
  if (background_) {
    background_(std::move(run));
  } else {
    run();
  }
}

void HeadCache::save() {
  std::lock_guard writing(write_mutex_);
  std::string text;
  fs::path folder;
  {
    std::lock_guard guard(mutex_);
    save_queued_ = false;
    if (!dirty_ || !folder_) return;
    dirty_ = false;
    text = kFirstLine;
    for (const auto& [id, stored] : entries_) append_line(text, id, stored.entry);
    folder = *folder_;
  }
  auto written = base::write_file_durably(folder / kFileName, text, {.temporary = folder / kTempName});
  if (written) return;
  // The chats themselves are safe; the next change tries again, and until then changed chats are read.
  tools::trace_note_line("chats", "heads.cache не записан: " + base::os_error_text(written.error()));
  std::lock_guard guard(mutex_);
  if (folder_ == folder) dirty_ = true;
}

}  // namespace nivora::conversations
