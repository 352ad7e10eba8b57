// The chat store: one file per chat, an index of the page's order, stray files set aside and swept.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/conversations/files.hpp"

namespace nivora::conversations {

// The members of a chat's JSON text other than its messages, found without reading the messages;
// nothing when the text is no JSON object. Object and array members are left out.
[[nodiscard]] std::optional<nlohmann::json> chat_head(std::string_view text);

// A chat id that may name a file: the file-id rule, and not "index" in any letter case.
[[nodiscard]] bool is_valid_store_id(std::string_view id);

class ChatStore {
 public:
  using FolderSource = std::function<std::optional<fs::path>()>;
  static constexpr std::uintmax_t kMaxChatBytes = 64u * 1024u * 1024u;

  explicit ChatStore(FolderSource chats_folder);

  // chat_store_write
  [[nodiscard]] std::expected<void, std::string> write_chat(const std::string& chat_id, std::string_view content);
  // chat_store_index: the number of stray files tidied.
  [[nodiscard]] std::expected<std::uint64_t, std::string> write_index(const std::vector<std::string>& ids);
  // chat_store_load: nothing when no chat could be loaded.
  [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> load();
  // chat_store_heads: what load() would give, each chat without its messages (a list the page can show at once).
  [[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> heads();
  // chat_store_read: the texts of these chats, in this order; a chat without a readable file is left out.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> read(const std::vector<std::string>& ids);

 private:
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> load_texts();
  [[nodiscard]] std::vector<std::string> load_chat_files(const fs::path& folder, const std::vector<std::string>& ids,
                                                         std::set<std::string>& kept_back);
  bool move_to_removed(const fs::path& folder, const fs::path& file);

  FolderSource chats_folder_;
  KeyedLocks chat_locks_;
  // Which chat files a later index write may set aside. After a load that failed (the folder could
  // not be listed), none: the page never saw those chats, so their absence from its index means
  // nothing. A load that worked, however slowly, or no load at all leaves the index in charge.
  std::mutex state_mutex_;
  bool last_load_failed_ = false;
  std::set<std::string> kept_back_;  // chats whose file could not be read; the index write leaves them alone
};

}  // namespace nivora::conversations
