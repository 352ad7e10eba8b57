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
#include <string_view>
#include <vector>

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
//
// In memory the entries lie in one array in the order the last list went through them, their ids and heads
// in one buffer (at a start the heads file's own text), found by a hash index of their own. A list of heads
// goes through the chats in the page's order, so each entry is mostly the one after the last found: a list
// walks the array and the buffer front to back, at the same cost per chat with a few chats or many.
class HeadCache : public std::enable_shared_from_this<HeadCache> {
 public:
  static constexpr std::string_view kFileName = "heads.cache";
  static constexpr std::string_view kTempName = "heads.cache.tmp";
  static constexpr std::string_view kFirstLine = "nivora chat heads 2\n";
  // Runs a save off the caller's path; empty: saves run at once on the caller's thread.
  using Background = std::function<void(std::function<void()>)>;

  // A list of heads under way over the open folder's chats: what it finds or records counts as seen by it.
  struct Pass {
    std::uint64_t number = 0;
    std::uint64_t opened = 0;  // which opening of a folder it goes over; 0: none
  };

  explicit HeadCache(Background background = {});

  // Makes `folder` the cache's folder, taking its heads file unless its entries are in memory already,
  // and starts a list of heads over its chats.
  [[nodiscard]] Pass begin_pass(const fs::path& folder);
  // True when chat `id` was recorded with this stamp: its head text is then in `head`. False as well when
  // another folder was opened since the pass began.
  [[nodiscard]] bool find(const Pass& pass, std::string_view id, const FileStamp& stamp, std::string& head);
  // Records what chat `id` gave (nothing: forgets it), for the pass's folder or for `folder` if it is the
  // open one.
  void record(const Pass& pass, std::string_view id, std::optional<HeadEntry> entry);
  void record(const fs::path& folder, std::string_view id, std::optional<HeadEntry> entry);
  // Forgets every chat that was neither found nor recorded since the pass began.
  void keep_seen(const Pass& pass);
  // About the length of a list of every head held (an upper bound while nothing was recorded since the
  // heads file was taken), for the list to be made in one piece.
  [[nodiscard]] std::size_t size_hint() const;
  // Writes the heads file if anything changed since it was last written.
  void save_if_changed();

 private:
  struct Slot {
    FileStamp stamp;
    std::uint64_t seen = 0;   // the last pass that found or recorded it
    std::uint32_t id_at = 0;  // where its id and its head lie in text_
    std::uint32_t id_size = 0;
    std::uint32_t head_at = 0;
    std::uint32_t head_size = 0;
    std::uint32_t hash = 0;   // of its id, so a probe compares the id only when this matches
    std::uint32_t order = 0;  // its place in the pass that saw it last
    bool live = true;         // false: forgotten, left in place until the array is compacted
  };
  static constexpr std::uint32_t kNone = 0xffffffff;

  void save();
  [[nodiscard]] std::string_view id_of(const Slot& slot) const { return {text_.data() + slot.id_at, slot.id_size}; }
  [[nodiscard]] std::string_view head_of(const Slot& slot) const {
    return {text_.data() + slot.head_at, slot.head_size};
  }
  // The slot of `id` (live or not), or kNone: the one the pass expects next, else through the index.
  [[nodiscard]] std::uint32_t slot_of(std::string_view id);
  [[nodiscard]] std::uint32_t locate(std::string_view id, std::uint32_t hash) const;
  void insert_index(std::uint32_t slot);
  void rebuild_index();
  // Records `entry` for `id`, or forgets `id`: the slot it now has, kNone when forgotten.
  std::uint32_t put(std::string_view id, std::optional<HeadEntry> entry, bool by_pass);
  void forget(Slot& slot);
  // Keeps in text_ only the bytes live slots use.
  void compact_text();
  // Drops forgotten slots; with `reorder`, places the live ones in the order the pass saw them.
  void compact_slots(bool reorder);
  [[nodiscard]] bool is_open_pass(const Pass& pass) const { return pass.opened != 0 && pass.opened == opened_; }

  Background background_;
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;
  std::uint64_t opened_ = 0;    // counts the openings of a folder
  std::string text_;            // the ids and heads the slots point into
  std::size_t used_bytes_ = 0;  // of text_, by live slots
  std::vector<Slot> slots_;
  std::size_t dead_slots_ = 0;
  std::vector<std::uint32_t> index_;  // slot numbers by hash, kNone where empty; a power of two long
  std::uint64_t pass_ = 0;
  std::uint32_t next_ = 0;          // the slot the pass expects next
  std::uint32_t pass_order_ = 0;    // the place of the next chat the pass finds or records
  std::uint32_t out_of_order_ = 0;  // chats the pass found elsewhere than next_
  bool dirty_ = false;
  bool save_queued_ = false;
  std::mutex write_mutex_;  // one write of the file at a time
};

}  // namespace nivora::conversations
