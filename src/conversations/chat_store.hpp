// The chat store: one file per chat, an index of the page's order, stray files set aside and swept.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/conversations/files.hpp"
#include "src/conversations/head_cache.hpp"

namespace nivora::conversations {

// The members of a chat's JSON text other than its messages, found without reading the messages;
// nothing when the text is no JSON object. Object and array members are left out.
[[nodiscard]] std::optional<nlohmann::json> chat_head(std::string_view text);
// The same head as compact JSON text; empty when the text is no JSON object.
[[nodiscard]] std::string head_text(std::string_view text);

// A chat id that may name a file: the file-id rule, and not "index" in any letter case.
[[nodiscard]] bool is_valid_store_id(std::string_view id);

class ChatStore {
 public:
  using FolderSource = std::function<std::optional<fs::path>()>;
  using FileReader = std::function<std::expected<std::string, std::error_code>(const fs::path&)>;
  struct Options {
    HeadCache::Background background;  // where the heads file is written; empty: at once
    FileReader read_file;              // how a chat file is read; empty: read_whole_file
  };
  static constexpr std::uintmax_t kMaxChatBytes = 64u * 1024u * 1024u;

  explicit ChatStore(FolderSource chats_folder, Options options = {});

  // chat_store_write
  [[nodiscard]] std::expected<void, std::string> write_chat(const std::string& chat_id, std::string_view content);
  // chat_store_index: the number of stray files tidied.
  [[nodiscard]] std::expected<std::uint64_t, std::string> write_index(const std::vector<std::string>& ids);
  // chat_store_load: nothing when no chat could be loaded.
  [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> load();
  // chat_store_heads: what load() would give, each chat without its messages (a list the page can show at
  // once), as the JSON text of the array.
  [[nodiscard]] std::expected<std::string, std::string> heads();
  // chat_store_read: the texts of these chats, in this order; a chat without a readable file is left out.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> read(const std::vector<std::string>& ids);

 private:
  // Asked for each chat file that may load, before it is read: true when the caller knows it by its stamp.
  using KnownFile = std::function<bool(std::string_view id, const FileStamp& stamp)>;
  // Given each chat file that loaded and was read, in order.
  using LoadedFile = std::function<void(std::string_view id, const FileStamp* stamp, std::string text)>;

  // Goes through the chats a load gives (the index's, else the folder's), remembering how it went for
  // the next index write; the number of chats that loaded.
  [[nodiscard]] std::expected<std::size_t, std::string> load_stored(const std::optional<fs::path>& folder,
                                                                    const KnownFile& known, const LoadedFile& loaded);
  std::size_t load_chat_files(const fs::path& folder, const std::vector<std::string_view>& ids,
                              std::set<std::string>& kept_back, const KnownFile& known, const LoadedFile& loaded);
  bool move_to_removed(const fs::path& folder, const fs::path& file);

  FolderSource chats_folder_;
  FileReader read_file_;
  std::shared_ptr<HeadCache> heads_;
  KeyedLocks chat_locks_;
  // Which chat files a later index write may set aside. After a load that failed (the folder could
  // not be listed), none: the page never saw those chats, so their absence from its index means
  // nothing. A load that worked, however slowly, or no load at all leaves the index in charge.
  std::mutex state_mutex_;
  bool last_load_failed_ = false;
  std::set<std::string> kept_back_;  // chats whose file could not be read; the index write leaves them alone
};

}  // namespace nivora::conversations
