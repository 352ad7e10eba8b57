// File helpers of the conversation stores.
#include "src/conversations/files.hpp"

namespace nivora::conversations {

namespace {

// The bytes an id may hold, looked up rather than compared: a list of heads checks every chat's id twice.
constexpr std::array<bool, 256> kIdBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    bytes[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  return bytes;
}();

}  // namespace

bool is_valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (const char c : id) {
    if (!kIdBytes[static_cast<unsigned char>(c)]) return false;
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

std::unique_lock<std::mutex> KeyedLocks::lock(std::string_view key) {
  return std::unique_lock<std::mutex>(stripes_[std::hash<std::string_view>{}(key) % kStripes]);
}

}  // namespace nivora::conversations
