// The stored heads of the chats: what each chat file gave when the store last read it, so that the
// sidebar's list needs no chat file that has not changed since. It is a cache: missing, unreadable or
// broken, it is simply built again from the chat files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "src/conversations/files.hpp"

namespace nivora::conversations {

// What tells a chat file from its earlier versions without reading it. Beside the modification time and
// size: the change time, which moves on every write, rename or permission change also when a copy kept
// the modification time, and the file number, which tells a file put in place of the old one.
struct FileStamp {
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t file = 0;
  bool operator==(const FileStamp&) const = default;
};

[[nodiscard]] FileStamp stamp_of(const struct ::stat& info);

// One chat file as last read: its stamp and its head (an object; null when the text is no chat).
struct HeadEntry {
  FileStamp stamp;
  nlohmann::json head;
};

class HeadCache : public std::enable_shared_from_this<HeadCache> {
 public:
  static constexpr std::string_view kFileName = "heads.cache";
  static constexpr std::string_view kTempName = "heads.cache.tmp";
  // Runs a save off the caller's path; empty: saves run at once on the caller's thread.
  using Background = std::function<void(std::function<void()>)>;

  explicit HeadCache(Background background = {});

  // Makes `folder` the cache's folder, taking its heads file unless its entries are in memory already.
  void open(const fs::path& folder);
  // The head recorded for chat `id` of `folder` if its file still has this stamp.
  [[nodiscard]] std::optional<nlohmann::json> find(const fs::path& folder, const std::string& id,
                                                   const FileStamp& stamp) const;
  // Records what chat `id` gave (nothing: forgets it). No effect unless `folder` is the open one.
  void record(const fs::path& folder, const std::string& id, std::optional<HeadEntry> entry);
  // Forgets every chat of `folder` that is not in `present`.
  void keep_only(const fs::path& folder, const std::unordered_set<std::string>& present);
  // Writes the heads file if anything changed since it was last written.
  void save_if_changed();

 private:
  void save();

  Background background_;
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;
  struct Stored {
    HeadEntry entry;
    std::string line;  // the entry as the heads file holds it; empty until first needed
  };
  std::unordered_map<std::string, Stored> entries_;
  bool dirty_ = false;
  bool save_queued_ = false;
  std::mutex write_mutex_;  // one write of the file at a time
};

}  // namespace nivora::conversations
