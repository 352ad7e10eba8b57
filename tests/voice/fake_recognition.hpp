// A recognition service on loopback for the tests: a secure WebSocket server whose certificate is
// issued by a test CA made at start-up. It records every handshake's headers and every message and
// control frame it gets, and the test drives what it sends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nivora::fake {

struct ReceivedFrame {
  std::string kind;  // "text", "binary", "pong", "close"
  std::string payload;
  int connection = 0;  // 1 for the first accepted connection, and so on
};

class FakeRecognitionServer {
 public:
  enum class Mode { serve, refuse, stall };

  // Makes the test CA and the server's certificate in `folder` (with the openssl program).
  [[nodiscard]] static std::expected<std::unique_ptr<FakeRecognitionServer>, std::string> start(
      const std::filesystem::path& folder);
  ~FakeRecognitionServer();
  FakeRecognitionServer(const FakeRecognitionServer&) = delete;
  FakeRecognitionServer& operator=(const FakeRecognitionServer&) = delete;

  [[nodiscard]] std::string url() const;  // wss://127.0.0.1:<port>/v1/stream
  [[nodiscard]] std::filesystem::path ca_file() const;
  void set_mode(Mode mode);

  [[nodiscard]] std::map<std::string, std::string> last_headers() const;  // names in lower case
  [[nodiscard]] int accepted() const;
  [[nodiscard]] std::vector<ReceivedFrame> frames() const;
  // Waits (up to a catch-all limit) until `done` holds over the frames received so far.
  bool wait(const std::function<bool(const std::vector<ReceivedFrame>&)>& done) const;

  // To the newest open connection.
  void send_text(const std::string& text);
  void ping(const std::string& payload);
  void close();

 private:
  void wait_open() const;
  struct Impl;
  explicit FakeRecognitionServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nivora::fake
