// File helpers of the conversation stores.
#include "src/conversations/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/paths.hpp"
#include "tools/data_folder.hpp"

namespace nivora::conversations {

bool is_valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  // Not blocking: opening a FIFO for reading would wait for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Only a regular file holds a stored document: a FIFO or a device would be read without end.
  struct ::stat info {};
  std::error_code refused;
  if (::fstat(fd, &info) != 0) {
    refused = std::error_code(errno, std::system_category());
  } else if (!S_ISREG(info.st_mode)) {
    refused = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

namespace {

std::string system_text(int code) {
  return tools::io_error_text(std::error_code(code, std::system_category()));
}

// Writes everything and flushes it, so that the rename never publishes a file the disk lacks.
int write_and_sync(const fs::path& temp, std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, tools::kPrivateFileMode);
  if (fd < 0) return errno;
  if (const int code = write_all(fd, bytes); code != 0) {
    ::close(fd);
    return code;
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<void, std::string> write_file_durably(const fs::path& target, const fs::path& temp,
                                                    std::string_view bytes) {
  if (!tools::create_private_folders(target.parent_path())) return std::unexpected(system_text(errno));
  int code = write_and_sync(temp, bytes);
  if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(code));
  }
  return {};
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
