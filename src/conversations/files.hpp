// File helpers of the conversation stores: ids, per-id locks, age pruning (whole reads and durable
// writes are base/files.hpp).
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
