// File helpers of the conversation stores.
#include "src/conversations/files.hpp"

namespace nivora::conversations {

bool is_valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void prune_old_files(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    const auto modified = it->last_write_time(entry_error);
    if (entry_error) continue;
    if (now - modified > kMaxFileAge) fs::remove(it->path(), entry_error);
  }
}

std::unique_lock<std::mutex> KeyedLocks::lock(const std::string& key) {
  std::shared_ptr<std::mutex> entry;
  {
    std::lock_guard guard(mutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    entry = slot;
  }
  // The map keeps the mutex alive for the life of the store; ids are few (one per chat).
  return std::unique_lock<std::mutex>(*entry);
}

}  // namespace nivora::conversations
