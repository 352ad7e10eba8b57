// Session logs (one growing text per chat) and task logs (one indented JSON file per finished task).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/conversations/files.hpp"

namespace nivora::conversations {

class SessionLogs {
 public:
  using FolderSource = std::function<std::optional<fs::path>()>;
  static constexpr std::uintmax_t kMaxLogBytes = 32u * 1024u * 1024u;

  explicit SessionLogs(FolderSource sessions_folder);

  // session_load: nothing when the chat has no log.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> load(const std::string& chat_id);
  [[nodiscard]] std::expected<void, std::string> append(const std::string& chat_id, std::string_view lines);
  [[nodiscard]] std::expected<void, std::string> write(const std::string& chat_id, std::string_view content);
  [[nodiscard]] std::expected<void, std::string> remove(const std::string& chat_id);
  // session_prune: how many files were deleted.
  [[nodiscard]] std::expected<std::uint64_t, std::string> prune(const std::vector<std::string>& keep);

 private:
  [[nodiscard]] std::expected<fs::path, std::string> log_path(const std::string& chat_id) const;

  FolderSource sessions_folder_;
  KeyedLocks chat_locks_;  // one log's appends, rewrites and deletion never interleave
};

// save_task_log: writes `<local time>-<id>.json` into the logs folder and answers its full path.
[[nodiscard]] std::expected<fs::path, std::string> write_task_log(
    const std::optional<fs::path>& logs_folder, const nlohmann::json& task,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace nivora::conversations
