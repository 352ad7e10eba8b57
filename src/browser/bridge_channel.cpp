// The bridge socket's place, connecting to it, and the line framing both ends speak.
#include "src/browser/bridge_channel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"
#include "tools/data_folder.hpp"
#include "tools/unix_socket.hpp"

namespace nivora::browser {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> bridge_socket_path() {
  // Only this user's own folder: another user could otherwise stand in for either end.
  auto folder = tools::runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "bridge";
}

std::expected<int, std::string> connect_bridge_socket(const fs::path& path) {
  sockaddr_un address{};
  // A Unix socket address holds its path in a short fixed array, so a deep runtime folder can be
  // too long for it. This is checked before the socket is made, so there is no descriptor to close
  // on this path.
  if (!tools::fill_unix_address(address, path)) return std::unexpected("socket path too long: " + path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, so the reason for the failed connect is kept first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes; the loop drops what went out and sends the rest. An
    // empty view sends nothing and returns true.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> LineReader::next() {
  for (;;) {
    // The search starts at scanned_, so bytes already known to hold no LF are not searched again.
    // With "ab" buffered and scanned_ at 2, a read of "c\nd" finds the LF at 3, returns "abc" and
    // leaves "d".
    if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The line has left the buffer by now, so after this error another call goes on with the
      // line that follows.
      if (!base::is_valid_utf8(line)) return std::unexpected(std::string("line is not UTF-8"));
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      // The empty optional means the end of the stream; an empty line comes back as an empty
      // string instead.
      if (buffer_.empty()) return std::optional<std::string>{};
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!base::is_valid_utf8(line)) return std::unexpected(std::string("line is not UTF-8"));
      return line;
    }
    // Checked before each read of an unfinished line, so the buffer never grows past max_line_
    // plus one chunk of 8192 bytes.
    if (buffer_.size() > max_line_) return std::unexpected(std::string("line too long"));
    char chunk[8192];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (got == 0) {
      // Going round once more hands out what is still buffered as the last line. Later calls see
      // ended_ and do not read the descriptor again.
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace nivora::browser
