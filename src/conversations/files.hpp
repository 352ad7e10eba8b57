// File helpers of the conversation stores: ids, per-id locks, age pruning (whole reads and durable
// writes are base/files.hpp).
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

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

// The operations on one key (a chat) run one at a time while most others go on. A key takes one of a
// fixed set of mutexes by its hash: a list of heads locks every chat in turn, and a mutex made and kept
// per chat cost an allocation and a map entry for each, more the more chats there are. Two keys may share
// a mutex, so a caller must never hold one key's lock while taking another's.
class KeyedLocks {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> lock(std::string_view key);

 private:
  static constexpr std::size_t kStripes = 64;
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace nivora::conversations
