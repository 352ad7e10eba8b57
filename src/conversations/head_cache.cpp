// The stored heads of the chats, kept in "heads.cache" beside the chat files.
#include "src/conversations/head_cache.hpp"

#include "tools/trace.hpp"

namespace nivora::conversations {
namespace {

constexpr int kVersion = 1;

std::int64_t nanoseconds(const struct ::timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool read_integer(const nlohmann::json& item, const char* key, std::int64_t& out) {
  auto found = item.find(key);
  if (found == item.end() || !found->is_number_integer()) return false;
  out = found->get<std::int64_t>();
  return true;
}

// The entries of a heads file; none when anything in it is not as written (the file is then built anew).
std::vector<std::pair<std::string, HeadEntry>> parse_entries(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return {};
  auto version = value.find("version");
  auto chats = value.find("chats");
  if (version == value.end() || *version != kVersion || chats == value.end() || !chats->is_array()) return {};
  std::vector<std::pair<std::string, HeadEntry>> entries;
  entries.reserve(chats->size());
  for (auto& item : *chats) {
    if (!item.is_object()) return {};
    auto id = item.find("id");
    auto size = item.find("size");
    auto file = item.find("file");
    auto head = item.find("head");
    HeadEntry entry;
    if (id == item.end() || !id->is_string() || !is_valid_file_id(id->get_ref<const std::string&>())) return {};
    if (size == item.end() || !size->is_number_unsigned() || file == item.end() || !file->is_number_unsigned()) return {};
    if (head == item.end() || !(head->is_object() || head->is_null())) return {};
    if (!read_integer(item, "modified", entry.stamp.modified_ns) || !read_integer(item, "changed", entry.stamp.changed_ns)) {
      return {};
    }
    entry.stamp.size = size->get<std::uint64_t>();
    entry.stamp.file = file->get<std::uint64_t>();
    entry.head = std::move(*head);
    entries.emplace_back(id->get<std::string>(), std::move(entry));
  }
  return entries;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string entry_line(const std::string& id, const HeadEntry& entry) {
  return "{\"id\":" + dump(id) + ",\"modified\":" + std::to_string(entry.stamp.modified_ns) +
         ",\"changed\":" + std::to_string(entry.stamp.changed_ns) + ",\"size\":" + std::to_string(entry.stamp.size) +
         ",\"file\":" + std::to_string(entry.stamp.file) + ",\"head\":" + dump(entry.head) + "}";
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
  if (auto text = read_whole_file(folder / kFileName)) {
    auto parsed = parse_entries(*text);
    entries.reserve(parsed.size());
    for (auto& [id, entry] : parsed) entries.insert_or_assign(std::move(id), Stored{std::move(entry), {}});
  }
  std::lock_guard guard(mutex_);
  if (folder_ == folder) return;  // opened meanwhile by another caller
  folder_ = folder;
  entries_ = std::move(entries);
  dirty_ = false;
}

std::optional<nlohmann::json> HeadCache::find(const fs::path& folder, const std::string& id,
                                              const FileStamp& stamp) const {
  std::lock_guard guard(mutex_);
  if (folder_ != folder) return std::nullopt;
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.entry.stamp != stamp) return std::nullopt;
  return found->second.entry.head;
}

void HeadCache::record(const fs::path& folder, const std::string& id, std::optional<HeadEntry> entry) {
  std::string line = entry ? entry_line(id, *entry) : std::string();  // made here, so that saves stay short
  std::lock_guard guard(mutex_);
  if (folder_ != folder) return;
  if (entry) {
    entries_.insert_or_assign(id, Stored{std::move(*entry), std::move(line)});
    dirty_ = true;
  } else if (entries_.erase(id) > 0) {
    dirty_ = true;
  }
}

void HeadCache::keep_only(const fs::path& folder, const std::unordered_set<std::string>& present) {
  std::lock_guard guard(mutex_);
  if (folder_ != folder) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (present.contains(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
      dirty_ = true;
    }
  }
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
    text = "{\"version\":" + std::to_string(kVersion) + ",\"chats\":[";
    bool first = true;
    for (auto& [id, stored] : entries_) {
      if (stored.line.empty()) stored.line = entry_line(id, stored.entry);
      text += first ? "\n" : ",\n";
      text += stored.line;
      first = false;
    }
    text += "\n]}\n";
    folder = *folder_;
  }
  auto written = write_file_durably(folder / kFileName, folder / kTempName, text);
  if (written) return;
  // The chats themselves are safe; the next change tries again, and until then changed chats are read.
  tools::trace_note_line("chats", "heads.cache не записан: " + written.error());
  std::lock_guard guard(mutex_);
  if (folder_ == folder) dirty_ = true;
}

}  // namespace nivora::conversations
