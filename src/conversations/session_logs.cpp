// Session logs and task logs: the page's texts stored unchanged, ids and sizes checked.
#include "src/conversations/session_logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "tools/data_folder.hpp"
#include "tools/paths.hpp"

namespace nivora::conversations {
namespace {

// Stores each chat's log as a .jsonl file named by the chat's id, and writes separate JSON files
// for tasks. Loading, appending, writing and removing follow one path: log_path checks the folder
// and the id, then the chat's lock is held while the file is used. Operations on one chat through
// the same object therefore do not overlap. prune sweeps the folder itself and locks chat by chat,
// while write_task_log uses no lock. Failures are returned as texts.
constexpr std::string_view kBadChatId = "Некорректный id чата";

std::string os_text(int code) {
  return base::os_error_text(std::error_code(code, std::system_category()));
}

}  // namespace

SessionLogs::SessionLogs(FolderSource sessions_folder) : sessions_folder_(std::move(sessions_folder)) {}

// The folder is asked for on every call, so nothing here depends on an earlier answer. The id is
// checked before it becomes part of a path; the file itself need not exist.
std::expected<fs::path, std::string> SessionLogs::log_path(const std::string& chat_id) const {
  auto folder = sessions_folder_();
  if (!folder) return std::unexpected(std::string(kNoAppFolder));
  if (!is_valid_file_id(chat_id)) return std::unexpected(std::string(kBadChatId));
  return *folder / (chat_id + ".jsonl");
}

// An empty optional means there is no log, while a log of zero bytes gives an empty string.
std::expected<std::optional<std::string>, std::string> SessionLogs::load(const std::string& chat_id) {
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  auto guard = chat_locks_.lock(chat_id);
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) {
    // Only a log that is not there is "no log"; a log that cannot be looked at is an error, or the
    // page would start the chat's memory afresh and overwrite it.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(base::os_error_text(ec));
  }
  // Checked before reading, so an oversized log is never taken into memory. The lock is already
  // held, so an append through this object cannot grow the file between the check and the read.
  if (size > kMaxLogBytes) {
    return std::unexpected("Файл памяти чата слишком большой: " + std::to_string(size) + " байт");
  }
  auto text = base::read_whole_file(*path);
  if (!text) return std::unexpected(base::os_error_text(text.error()));
  if (!base::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

// The bytes go in exactly as given, with no newline added: the caller must end the last line, or
// the next append continues it.
std::expected<void, std::string> SessionLogs::append(const std::string& chat_id, std::string_view lines) {
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  // Returns before the open, which would otherwise create an empty log. A bad id has already been
  // reported by then.
  if (lines.empty()) return {};
  auto guard = chat_locks_.lock(chat_id);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, tools::kPrivateFileMode);
  if (fd < 0) return std::unexpected(os_text(errno));
  if (const int code = base::write_all(fd, lines); code != 0) {
    ::close(fd);
    return std::unexpected(os_text(code));
  }
  if (::close(fd) != 0) return std::unexpected(os_text(errno));
  return {};
}

// Replaces the whole log. Empty content is written too, not skipped as in append.
std::expected<void, std::string> SessionLogs::write(const std::string& chat_id, std::string_view content) {
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  auto guard = chat_locks_.lock(chat_id);
  if (auto written = base::write_file_durably(*path, content); !written) {
    return std::unexpected(base::os_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> SessionLogs::remove(const std::string& chat_id) {
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  auto guard = chat_locks_.lock(chat_id);
  // A log that is already gone counts as removed, so repeating the call does no harm.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
  return {};
}

// Deletes the logs of chats not named in `keep` and returns how many files went. An empty `keep`
// spares no log; files with other endings stay.
std::expected<std::uint64_t, std::string> SessionLogs::prune(const std::vector<std::string>& keep) {
  auto folder = sessions_folder_();
  if (!folder) return std::unexpected(std::string(kNoAppFolder));
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  // Without a folder there is nothing to delete, which is no error.
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return std::unexpected(base::os_error_text(ec));
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  std::uint64_t deleted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name)) continue;
    std::string stem;
    if (name.ends_with(".jsonl")) {
      stem = name.substr(0, name.size() - 6);
    } else if (name.ends_with(".jsonl.tmp")) {
      // A temporary file belongs to the chat before its whole suffix: "abc.jsonl.tmp" gives "abc",
      // so it stays as long as that chat is kept.
      stem = name.substr(0, name.size() - 10);
    } else {
      continue;
    }
    if (kept.contains(stem)) continue;
    std::unique_lock<std::mutex> guard;
    // A stem that is no valid id cannot be in use by the other methods, as log_path refuses it, so
    // it needs no lock. The guard ends with each round, so at most one chat is locked at a time.
    if (is_valid_file_id(stem)) guard = chat_locks_.lock(stem);
    std::error_code remove_error;
    // A file that cannot be removed is not counted and does not stop the sweep.
    if (fs::remove(it->path(), remove_error)) ++deleted;
  }
  return deleted;
}

std::expected<fs::path, std::string> write_task_log(const std::optional<fs::path>& logs_folder,
                                                    const nlohmann::json& task,
                                                    std::chrono::system_clock::time_point now) {
  if (!logs_folder) return std::unexpected(std::string(kNoAppFolder));
  // The id becomes part of the file name, so a missing, non-string or invalid one gives way to
  // this word.
  std::string id = "task";
  if (task.is_object()) {
    auto field = task.find("id");
    if (field != task.end() && field->is_string() && is_valid_file_id(field->get_ref<const std::string&>())) {
      id = field->get<std::string>();
    }
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The stamp takes 15 characters and a terminating zero, well within the buffer.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const fs::path path = *logs_folder / (std::string(stamp) + "-" + id + ".json");
  std::string text;
  // The text is made before the file is opened, so a task that cannot be written out leaves no
  // file behind.
  try {
    text = task.dump(2);
  } catch (const nlohmann::json::type_error& error) {
    return std::unexpected(std::string(error.what()));  // text that is not UTF-8
  }
  // Creates the file but not its folder, which must exist already.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, tools::kPrivateFileMode);
  if (fd < 0) return std::unexpected(os_text(errno));
  if (const int code = base::write_all(fd, text); code != 0) {
    ::close(fd);
    return std::unexpected(os_text(code));
  }
  if (::close(fd) != 0) return std::unexpected(os_text(errno));
  return path;
}

}  // namespace nivora::conversations
