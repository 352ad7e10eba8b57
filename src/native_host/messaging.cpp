// The native messaging host: the browser's framed messages to the bridge socket as lines, and back.
#include "src/native_host/messaging.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/browser/bridge_channel.hpp"

namespace nivora::native_host {

namespace {

// What the browser takes from a host in one message, and what we take from it.
constexpr std::uint32_t kToBrowserLimit = 1024 * 1024;
constexpr std::uint32_t kFromBrowserLimit = 64 * 1024 * 1024;

bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_exact(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The link to the application: the socket while connected, and the extension's last hello, said again
// on every new connection so the application always knows who is on this end.
struct Link {
  std::mutex mutex;
  int socket = -1;
  std::optional<std::string> hello;
};

void send_to_app(Link& link, const std::string& line) {
  std::lock_guard lock(link.mutex);
  if (link.socket >= 0 && !browser::send_all(link.socket, line + "\n")) {
    ::shutdown(link.socket, SHUT_RDWR);
  }
}

// Connects (again and again while the browser keeps the host running) and passes each line of the
// application on to the browser.
[[noreturn]] void serve_app(Link& link) {
  auto wait = std::chrono::seconds(1);
  for (;;) {
    auto path = browser::bridge_socket_path();
    std::expected<int, std::string> connected = std::unexpected(std::string("no socket"));
    if (path) connected = browser::connect_bridge_socket(*path);
    if (!connected) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    {
      std::lock_guard lock(link.mutex);
      link.socket = *connected;
      if (link.hello) (void)browser::send_all(link.socket, *link.hello + "\n");
    }
    browser::LineReader reader(*connected);
    bool carried = false;
    for (;;) {
      auto line = reader.next();
      if (!line || !*line) break;
      carried = true;
      if ((*line)->size() > kToBrowserLimit) continue;
      if (!write_browser_message(STDOUT_FILENO, **line)) std::_Exit(0);
    }
    {
      std::lock_guard lock(link.mutex);
      ::close(link.socket);
      link.socket = -1;
    }
    // The application went away, or it already has a host: look again in a moment, later each time
    // it keeps refusing.
    wait = next_connect_wait(wait, carried);
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

std::chrono::seconds next_connect_wait(std::chrono::seconds last, bool carried_anything) {
  if (carried_anything) return std::chrono::seconds(1);
  return std::min(std::max(last, std::chrono::seconds(1)) * 2, std::chrono::seconds(60));
}

bool is_native_messaging_call(std::string_view first_argument) {
  return first_argument.starts_with("chrome-extension://");
}

std::optional<std::string> read_browser_message(int fd) {
  std::uint32_t size = 0;
  if (!read_exact(fd, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
  if (size > kFromBrowserLimit) return std::nullopt;
  std::string message(size, '\0');
  if (!read_exact(fd, message.data(), size)) return std::nullopt;
  return message;
}

bool write_browser_message(int fd, std::string_view json) {
  const auto size = static_cast<std::uint32_t>(json.size());
  return write_exact(fd, reinterpret_cast<const char*>(&size), sizeof size) &&
         write_exact(fd, json.data(), json.size());
}

int run_native_messaging() {
  auto* link = new Link();  // lives until the process ends
  std::thread(serve_app, std::ref(*link)).detach();
  while (auto message = read_browser_message(STDIN_FILENO)) {
    // One compact line per message, whatever white space the browser sent.
    const auto value = nlohmann::json::parse(*message, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (value.value("event", nlohmann::json()) == nlohmann::json("hello")) {
      std::lock_guard lock(link->mutex);
      link->hello = line;
    }
    send_to_app(*link, line);
  }
  // The browser closed the port: the host's work is over.
  std::_Exit(0);
}

}  // namespace nivora::native_host
