// Single instance over a Unix socket in a private folder; peers of another user are refused.
#include "src/platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"
#include "tools/unix_socket.hpp"

namespace nivora::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// The end of the message is the sender's close, as no length is sent, so this reads until read
// returns 0. False means a read error, an expired receive timeout or too much data, and out may
// then hold part of the message.
bool read_all(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append, so out can pass 1 MiB by at most one buffer, 4096 bytes, before
    // reading stops.
    if (out.size() > 1024 * 1024) return false;
  }
}

}  // namespace

std::expected<fs::path, std::string> SingleInstance::default_socket_path() {
  auto folder = tools::runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "instance.sock";
}

std::expected<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::claim(
    const fs::path& socket_path, const std::vector<std::string>& arguments, ArgumentsHandler on_second) {
  sockaddr_un address{};
  if (!tools::fill_unix_address(address, socket_path))
    return std::unexpected("socket path too long: " + socket_path.string());

  // Two launches at once must not both become primary: the claim runs under a file lock.
  const std::string lock_path = socket_path.string() + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(lock_path + ": " + errno_text());
  // Closing the descriptor drops the flock on every return path. The lock thus lasts until the
  // socket is listening or the arguments are written, and a launch waiting in flock then finds a
  // socket that answers. The lock file itself stays on disk.
  struct LockRelease {
    int fd;
    ~LockRelease() { ::close(fd); }
  } release{lock_fd};
  if (flock(lock_fd, LOCK_EX) != 0) return std::unexpected(lock_path + ": " + errno_text());

  // A running instance answers: hand the arguments over.
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return std::unexpected("socket: " + errno_text());
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string message = nlohmann::json(arguments).dump();
    // A short write counts as a failure. The close that follows is what ends read_all on the other
    // side.
    const bool sent = ::write(client, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::close(client);
    if (!sent) return std::unexpected("the running instance did not take the arguments");
    return std::pair{Role::secondary, std::unique_ptr<SingleInstance>()};
  }
  ::close(client);

  // No one listens: a socket file left by a process that died is replaced.
  ::unlink(socket_path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected("socket: " + errno_text());
  // bind fails with EADDRINUSE while the path exists, even if no process holds it, hence the
  // unlink before.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string error = errno_text();
    ::close(listener);
    return std::unexpected("single instance socket " + socket_path.string() + ": " + error);
  }
  chmod(socket_path.c_str(), 0600);

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->listen_fd_ = listener;
  instance->path_ = socket_path;
  // The thread holds the descriptor and the handler by value and uses no member of the instance.
  // on_second runs on this thread, one launch at a time.
  instance->listener_ = tools::spawn_named_thread("single-instance", [listener, on_second = std::move(on_second)] {
    for (;;) {
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        // A peer that gave up before being accepted is no reason to stop. Other errors end the
        // thread, including the one accept4 returns once the destructor shuts the socket down.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != getuid()) {
        tools::trace_note_line("launch", "second instance: чужой пользователь, отказ");
        ::close(peer);
        continue;
      }
      // A silent peer would hold up every later launch. The two seconds apply to each read, not to
      // the whole message.
      timeval timeout{2, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string text;
      const bool ok = read_all(peer, text);
      ::close(peer);
      // With exceptions off, malformed text gives a discarded value, which is_array rejects below.
      const auto message = nlohmann::json::parse(text, nullptr, false);
      if (!ok || !message.is_array()) continue;
      std::vector<std::string> args;
      for (const auto& item : message) {
        // Other elements are dropped: ["a", 5, "b"] arrives as a and b.
        if (item.is_string()) args.push_back(item.get<std::string>());
      }
      on_second(std::move(args));
    }
  });
  return std::pair{Role::primary, std::move(instance)};
}

SingleInstance::~SingleInstance() {
  // shutdown wakes a blocked accept4, so the join below can finish. The join also waits for a
  // running on_second, so that handler must not destroy the instance.
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  if (listener_.joinable()) listener_.join();
}

}  // namespace nivora::platform
