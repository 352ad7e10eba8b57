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

// One chat file as last read: its stamp and its head's JSON text (an object; empty when the text is no chat).
struct HeadEntry {
  FileStamp stamp;
  std::string head;
};

// The heads file holds one line per chat after its first line, "<id> TAB <modified> TAB <changed> TAB <size>
// TAB <file> TAB <head>", the head as the compact JSON text the reply carries: a start takes the heads as
// text, with no value tree built for them and written out again.
class HeadCache : public std::enable_shared_from_this<HeadCache> {
 public:
  static constexpr std::string_view kFileName = "heads.cache";
  static constexpr std::string_view kTempName = "heads.cache.tmp";
  static constexpr std::string_view kFirstLine = "nivora chat heads 2\n";
  // Runs a save off the caller's path; empty: saves run at once on the caller's thread.
  using Background = std::function<void(std::function<void()>)>;

  explicit HeadCache(Background background = {});

  // Makes `folder` the cache's folder, taking its heads file unless its entries are in memory already.
  void open(const fs::path& folder);
  // Starts a pass over the chats (a list of heads): what it finds or records counts as seen by it.
  [[nodiscard]] std::uint64_t begin_pass();
  // True when chat `id` of `folder` was recorded with this stamp: its head text is then in `head`.
  [[nodiscard]] bool find(const fs::path& folder, const std::string& id, const FileStamp& stamp, std::string& head);
  // Records what chat `id` gave (nothing: forgets it). No effect unless `folder` is the open one.
  void record(const fs::path& folder, const std::string& id, std::optional<HeadEntry> entry);
  // Forgets every chat of `folder` that was neither found nor recorded since the pass began.
  void keep_seen(const fs::path& folder, std::uint64_t pass);
  // Writes the heads file if anything changed since it was last written.
  void save_if_changed();

 private:
  void save();

  Background background_;
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;
  struct Stored {
    HeadEntry entry;
    std::uint64_t seen = 0;  // the last pass that found or recorded it
  };
  std::unordered_map<std::string, Stored> entries_;
  std::uint64_t pass_ = 0;
  bool dirty_ = false;
  bool save_queued_ = false;
  std::mutex write_mutex_;  // one write of the file at a time
};

}  // namespace nivora::conversations
