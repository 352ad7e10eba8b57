// The chat store: one file per chat, an index of the page's order, stray files set aside and swept.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "src/conversations/files.hpp"

namespace nivora::conversations {

// A chat id that may name a file: the file-id rule, and not "index" in any letter case.
[[nodiscard]] bool is_valid_store_id(std::string_view id);

class ChatStore {
 public:
  using FolderSource = std::function<std::optional<fs::path>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uintmax_t kMaxChatBytes = 64u * 1024u * 1024u;
  // The page waits this long for a load; a slower load may never have reached it.
  static constexpr std::chrono::seconds kPageLoadWindow{3};

  explicit ChatStore(FolderSource chats_folder, Clock clock = std::chrono::steady_clock::now);

  // chat_store_write
  [[nodiscard]] std::expected<void, std::string> write_chat(const std::string& chat_id, std::string_view content);
  // chat_store_index: the number of stray files tidied.
  [[nodiscard]] std::expected<std::uint64_t, std::string> write_index(const std::vector<std::string>& ids);
  // chat_store_load: nothing when no chat could be loaded.
  [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> load();

 private:
  [[nodiscard]] std::vector<std::string> load_chat_files(const fs::path& folder, const std::vector<std::string>& ids,
                                                         std::set<std::string>& kept_back);
  bool move_to_removed(const fs::path& folder, const fs::path& file);

  FolderSource chats_folder_;
  Clock clock_;
  KeyedLocks chat_locks_;
  // Which chat files a later index write may set aside. Until a load has reached the page, none:
  // a page that never saw its chats must not have them tidied away as strays.
  std::mutex state_mutex_;
  bool page_has_chats_ = false;
  std::set<std::string> kept_back_;  // chats whose load failed; the index write leaves them alone
};

}  // namespace nivora::conversations
