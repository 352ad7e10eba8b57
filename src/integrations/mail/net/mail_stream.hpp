// One TLS connection to a mail server: TCP with connect, read and write timeouts, TLS verified
// against the system's roots and the host name, and buffered line and byte reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "src/integrations/mail/arriving_bytes.hpp"

namespace nivora::mail {

// Where the bytes of a mail protocol come from and go to. The TLS stream below is the real one;
// tests feed the protocol parsers from memory through the same interface.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `size` bytes; 0 means the peer closed. The error text follows the mail error
  // conventions: "<system text> (os error N)" for transport failures, "Connection ..." on close.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // Tells the stream that at least `bytes` more bytes are on their way (the rest of a literal), so
  // that it may wait for a larger piece per receive instead of waking for every small record.
  virtual void expect_at_least(std::size_t bytes) { (void)bytes; }
};

// Buffered reading over a ByteStream (8192-byte buffer) with bounded line reads.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit BufferedReader(ByteStream& stream) : stream_(stream) {}

  // One line without its CR LF (a lone LF ends a line too). Fails past `max_bytes` without a line end.
  [[nodiscard]] std::expected<std::string, std::string> read_line(std::size_t max_bytes);
  // Exactly `size` bytes appended to `out`. When `size` is more than the buffer holds and a reader is
  // given, the reader works on `out` as it fills (the bytes already in `out` first).
  [[nodiscard]] std::expected<void, std::string> read_exact(std::size_t size, std::string& out,
                                                            const LiteralReader* reader = nullptr);

 private:
  [[nodiscard]] std::expected<void, std::string> fill();
  ByteStream& stream_;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds io_timeout{30'000};
};

// Why an open failed, so that each caller can word it in its own text.
struct OpenFailure {
  enum class Stage { resolve, resolve_empty, connect, timeouts, roots, tls };
  Stage stage;
  std::string detail;
};

class TlsStream final : public ByteStream {
 public:
  // Resolves the host (first address only), connects, sets the socket timeouts and runs the TLS
  // handshake with the host as the verified name. TLS from the first byte; never STARTTLS.
  [[nodiscard]] static std::expected<std::unique_ptr<TlsStream>, OpenFailure> open(const std::string& host,
                                                                                   std::uint16_t port,
                                                                                   const ConnectOptions& options);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size) override;
  std::expected<void, std::string> write_all(std::string_view bytes) override;
  void expect_at_least(std::size_t bytes) override;

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "<strerror> (os error N)"; a receive or send timeout reads as "Connection timed out (os error 110)",
// so that a timeout is treated as a lost connection.
[[nodiscard]] std::string os_error_text(int error);

}  // namespace nivora::mail
