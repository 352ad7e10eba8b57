// The HTTP client of the backend: libcurl on the calling thread, pooled connections, stop within 200 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::backend {

enum class HttpMethod { get, post, put };

[[nodiscard]] std::string_view method_name(HttpMethod method);

// Asked while a request waits; true abandons the exchange at once.
using StopCheck = std::function<bool()>;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent with a known length whatever the method
  std::string content_type;         // sent only with a body
  // A bound on the whole exchange shorter than the client's own; none keeps the client's.
  std::optional<std::chrono::milliseconds> timeout;
  StopCheck stop;
  // When set, the body goes here chunk by chunk as it arrives instead of into `HttpResponse::body`,
  // with the reply's status and the length it declared (Content-Length), if any; false abandons the
  // exchange, which then ends with a body_failure.
  std::function<bool(std::uint16_t status, std::optional<std::uint64_t> declared_length, std::string_view chunk)>
      body_sink;
};

enum class TransportFailureKind { timeout, stopped, other };

struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::other;
  std::string description;  // the HTTP library's own wording
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // Set when the status arrived but the body broke off (timeout, dropped connection, stop).
  std::optional<TransportFailure> body_failure;
};

struct HttpClientOptions {
  // Extra trust roots used instead of the system's (tests with their own CA); certificate and host
  // name checks stay on either way.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds total_timeout{180'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

// One client shared by every backend request; it keeps a few idle connections for reuse.
// Redirects are never followed: a 3xx reaches the caller as it came.
class HttpClient {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<HttpClient>, std::string> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks the calling thread until the exchange ends, fails or is stopped. A failure before any
  // status arrived is the error; a break-off while reading the body is the response's body_failure.
  [[nodiscard]] std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request);

  // How often a waiting request asks its stop check.
  static constexpr std::chrono::milliseconds kStopPollInterval{50};

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when the bytes may stand in an HTTP header value: no byte below 0x20 except TAB, no DEL.
[[nodiscard]] bool valid_header_value(std::string_view value);

// Scheme and host of a URL as the HTTP library reads them (host lower-cased, IPv6 in brackets),
// so that user-info or look-alike hosts ("http://localhost@evil", "http://localhost.evil") are
// judged by where the request really goes.
struct UrlParts {
  std::string scheme;
  std::string host;
};
[[nodiscard]] std::optional<UrlParts> parse_url_parts(std::string_view url);

// The standard reason phrase of a status code, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

}  // namespace nivora::backend
