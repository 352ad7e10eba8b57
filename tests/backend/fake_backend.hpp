// The scripted fake backend: a loopback HTTP(S) server whose routes tests add and script.
//
// Routes are added with route(method, path, handler); a path ending in "/*" serves every path
// under it. script(...) queues one-shot replies that come before the route's handler, in order.
// Areas of the product backend install their routes in one call (see FakeAuth in fake_auth.hpp);
// a later area adds its own install function the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::fake {

using Json = nlohmann::json;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; null when empty or not JSON.
  [[nodiscard]] Json json() const;
  // The token of "Authorization: Bearer <token>".
  [[nodiscard]] std::optional<std::string> bearer() const;
};

struct FakeResponse {
  enum class Drop {
    none,
    before_reply,  // the connection closes without a status line
    mid_body,      // the status and half the body go out, then the connection closes
  };

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};       // before the status line
  std::chrono::milliseconds body_delay{0};  // between the head and the body, and between pieces
  Drop drop = Drop::none;
  // The body goes out in pieces of these sizes (what is left goes last), `body_delay` apart.
  std::vector<std::size_t> pieces;
  // False: no Content-Length; the body ends when the connection closes.
  bool declare_length = true;

  [[nodiscard]] static FakeResponse json(int status, const Json& body);
  // The backend's error body {"error": {"code", "message"}}.
  [[nodiscard]] static FakeResponse error(int status, std::string_view code, std::string_view message);
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;

class FakeBackend {
 public:
  struct Tls {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
  };

  // Listens on 127.0.0.1 at a free port; with TLS its URLs name "localhost", the certificate's name.
  [[nodiscard]] static std::expected<std::unique_ptr<FakeBackend>, std::string> start(std::optional<Tls> tls = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string url(std::string_view path) const;

  // A later route for the same method and path replaces the earlier one.
  void route(std::string method, std::string path, Handler handler);
  void script(std::string method, std::string path, FakeResponse response);

  // Every request received, in arrival order (the log of /__fake/requests too).
  [[nodiscard]] std::vector<FakeRequest> requests() const;
  [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Closes the listener and every connection, wakes scripted delays, and waits for the workers.
  void stop();

 private:
  struct Impl;
  explicit FakeBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A test CA and a server certificate for "localhost" only, made with the openssl program.
struct TestCertificates {
  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};
[[nodiscard]] std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder);

// Runs a program (found on PATH) with its output discarded: its exit code, -1 when it could not
// start, -2 when it did not exit normally.
[[nodiscard]] int run_quiet(std::vector<std::string> args);

}  // namespace nivora::fake
