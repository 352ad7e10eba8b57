// The fake backend's signal socket: a loopback WebSocket server at /remote/v1/ws whose sessions a test
// drives (texts, binaries, pings, closes) and whose handshakes and control frames it records.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nivora::fake {

class FakeWebSocketServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<FakeWebSocketServer>, std::string> start();
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  [[nodiscard]] std::string base_url() const;                             // http://127.0.0.1:<port>
  [[nodiscard]] int accepted() const;                                     // upgrades accepted so far
  [[nodiscard]] int open() const;                                         // sessions open now
  [[nodiscard]] std::map<std::string, std::string> last_headers() const;  // names in lower case
  [[nodiscard]] std::string last_target() const;
  [[nodiscard]] std::vector<std::string> pongs() const;  // payloads of pongs received
  [[nodiscard]] int pings() const;                       // pings received

  // To every open session.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping(const std::string& payload);
  void close_all();
  // Answers later upgrades with 401 instead.
  void refuse(bool refuse);
  void stop();

 private:
  struct Impl;
  explicit FakeWebSocketServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nivora::fake
