// A loopback TLS server for the mail tests: accepts connections on a free port of 127.0.0.1 and runs
// a scripted conversation per connection (the SMTP sink and the fake IMAP server are built on it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nivora::test {

// One accepted TLS connection, as the script sees it.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  // A line without its CR LF; none when the client closed or the read failed.
  virtual std::optional<std::string> read_line() = 0;
  virtual std::optional<std::string> read_bytes(std::size_t count) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Closes the connection at once, without a TLS close notification.
  virtual void drop() = 0;
};

class TlsServer {
 public:
  using Script = std::function<void(TlsPeer&)>;
  TlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key, Script script);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return accepted_.load(); }
  void stop();

 private:
  void serve();
  Script script_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;  // connections still served; stop() shuts them down
};

// A free TCP port of 127.0.0.1 at the moment of asking.
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace nivora::test
