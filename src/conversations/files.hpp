// File helpers of the conversation stores: whole reads, durable replacing writes, per-id locks, age pruning.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace nivora::conversations {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoAppFolder = "Не удалось определить каталог приложения";
// Files that accumulate in the data folder go when they are older than this.
inline constexpr std::chrono::seconds kMaxFileAge{2'592'000};

// An id that may become a file name: 1 to 80 ASCII letters, digits, '-' or '_'.
[[nodiscard]] bool is_valid_file_id(std::string_view id);

// Writes every byte to an open descriptor; 0 or the errno of the failure.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// The whole regular file, or the system's error: is_a_directory for a folder, invalid_argument for
// anything else that is not a regular file (a FIFO, a socket, a device), which is never opened to wait.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const fs::path& path);

// Writes `temp`, flushes it to the disk, then renames it over `target`; on failure the temporary file
// is deleted and the target stays as it was. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_durably(const fs::path& target, const fs::path& temp,
                                                                  std::string_view bytes);

// Deletes the plain files of `folder` (not folders, not links) modified more than kMaxFileAge before
// `now`; a file of exactly that age, or from the future, stays. Failures are ignored.
void prune_old_files(const fs::path& folder, fs::file_time_type now = fs::file_time_type::clock::now());

// One mutex per key, so that the operations on one chat run one at a time while others go on.
class KeyedLocks {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> lock(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace nivora::conversations
