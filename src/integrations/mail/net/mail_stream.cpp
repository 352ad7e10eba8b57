// TCP + OpenSSL client stream for IMAP and SMTP, and the buffered reader over any byte stream.
#include "src/integrations/mail/net/mail_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace nivora::mail {

namespace {
constexpr std::size_t kTlsReadBuffer = 64 * 1024;
// While a large literal streams in, a receive waits for this many bytes: a server that sends small
// TLS records would otherwise wake the reader for each one and both sides would take turns.
constexpr int kBulkLowWater = 32 * 1024;
}  // namespace

namespace {

// OpenSSL writes to the socket with write(2), and so can a read (alerts, ticket replies): to a server
// that has already closed the connection that raises SIGPIPE, which would end the whole application.
// The signal is held back in this thread while the TLS layer works and dropped if it came; the write
// then fails with EPIPE and takes the lost-connection path like any other.
// Guards nest: an inner one (each record's read while a whole literal streams in) costs nothing, the
// outermost does the work once.
class QuietBrokenPipe {
 public:
  QuietBrokenPipe() {
    if (depth_++ > 0) {
      nested_ = true;
      return;
    }
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~QuietBrokenPipe() {
    --depth_;
    if (nested_) return;
    const int saved = errno;
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  QuietBrokenPipe(const QuietBrokenPipe&) = delete;
  QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

 private:
  static thread_local int depth_;
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
  bool nested_ = false;
};

thread_local int QuietBrokenPipe::depth_ = 0;

}  // namespace

std::string os_error_text(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) error = ETIMEDOUT;
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

namespace {

std::string ssl_error_text() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown TLS failure") : text;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::expected<int, std::string> connect_with_timeout(const addrinfo& address, std::chrono::milliseconds timeout) {
  Fd socket_fd{::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol)};
  if (socket_fd.fd < 0) return std::unexpected(os_error_text(errno));
  const int flags = ::fcntl(socket_fd.fd, F_GETFL, 0);
  ::fcntl(socket_fd.fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(socket_fd.fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    pollfd waiter{socket_fd.fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
    if (ready < 0) return std::unexpected(os_error_text(errno));
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket_fd.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::unexpected(os_error_text(error));
  }
  ::fcntl(socket_fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  return socket_fd.release();
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

struct TlsStream::Impl {
  int fd = -1;
  int low_water = 1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

std::expected<std::unique_ptr<TlsStream>, OpenFailure> TlsStream::open(const std::string& host, std::uint16_t port,
                                                                       const ConnectOptions& options) {
  using Stage = OpenFailure::Stage;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0) {
    return std::unexpected(OpenFailure{Stage::resolve, ::gai_strerror(code)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  if (found == nullptr) return std::unexpected(OpenFailure{Stage::resolve_empty, {}});

  auto impl = std::make_unique<Impl>();
  auto connected = connect_with_timeout(*found, options.connect_timeout);
  if (!connected) return std::unexpected(OpenFailure{Stage::connect, connected.error()});
  impl->fd = *connected;
  if (!set_timeout(impl->fd, SO_RCVTIMEO, options.io_timeout) ||
      !set_timeout(impl->fd, SO_SNDTIMEO, options.io_timeout)) {
    return std::unexpected(OpenFailure{Stage::timeouts, os_error_text(errno)});
  }
  int on = 1;
  (void)::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  impl->context = SSL_CTX_new(TLS_client_method());
  if (impl->context == nullptr) return std::unexpected(OpenFailure{Stage::roots, ssl_error_text()});
  SSL_CTX_set_min_proto_version(impl->context, TLS1_2_VERSION);
  // The system's roots, read afresh at every open (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
  if (SSL_CTX_set_default_verify_paths(impl->context) != 1) {
    return std::unexpected(OpenFailure{Stage::roots, ssl_error_text()});
  }
  SSL_CTX_set_verify(impl->context, SSL_VERIFY_PEER, nullptr);
  // Records are read ahead into a buffer that holds several of them, so that a large literal costs
  // one receive per few records instead of two per record (header, then body).
  SSL_CTX_set_read_ahead(impl->context, 1);
  SSL_CTX_set_default_read_buffer_len(impl->context, kTlsReadBuffer);
  impl->ssl = SSL_new(impl->context);
  if (impl->ssl == nullptr) return std::unexpected(OpenFailure{Stage::tls, ssl_error_text()});
  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(impl->ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  SSL_set_fd(impl->ssl, impl->fd);
  ERR_clear_error();
  QuietBrokenPipe quiet;
  if (SSL_connect(impl->ssl) != 1) {
    const long verify = SSL_get_verify_result(impl->ssl);
    std::string detail = verify != X509_V_OK
                             ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                             : ssl_error_text();
    if (errno == EAGAIN || errno == EWOULDBLOCK) detail = os_error_text(ETIMEDOUT);
    return std::unexpected(OpenFailure{Stage::tls, detail});
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

std::expected<std::size_t, std::string> TlsStream::read_some(char* buffer, std::size_t size) {
  ERR_clear_error();
  QuietBrokenPipe quiet;
  errno = 0;
  const int count = SSL_read(impl_->ssl, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (count > 0) return static_cast<std::size_t>(count);
  const int error = SSL_get_error(impl_->ssl, count);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (error == SSL_ERROR_SYSCALL) {
    if (errno == 0) return std::unexpected(std::string("Connection closed by the server"));
    return std::unexpected(os_error_text(errno));
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(os_error_text(ETIMEDOUT));
  return std::unexpected("Connection failed: " + ssl_error_text());
}

void TlsStream::expect_at_least(std::size_t bytes) {
  // The TLS layer may already hold up to a read-ahead buffer of those bytes; only what must still
  // cross the socket can be waited for, else a receive would stall until the timeout.
  const int wanted = bytes >= 2 * kTlsReadBuffer + kBulkLowWater ? kBulkLowWater : 1;
  if (wanted == impl_->low_water) return;
  if (::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0) impl_->low_water = wanted;
}

std::expected<void, std::string> TlsStream::write_all(std::string_view bytes) {
  QuietBrokenPipe quiet;
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    const int count =
        SSL_write(impl_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (count <= 0) {
      const int error = SSL_get_error(impl_->ssl, count);
      if (error == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(os_error_text(errno));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(os_error_text(ETIMEDOUT));
      return std::unexpected("Connection failed: " + ssl_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

std::expected<void, std::string> BufferedReader::fill() {
  begin_ = 0;
  end_ = 0;
  auto count = stream_.read_some(buffer_, kBufferSize);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(std::string("Connection closed by the server"));
  end_ = *count;
  return {};
}

std::expected<std::string, std::string> BufferedReader::read_line(std::size_t max_bytes) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    }
    const char* start = buffer_ + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) : end_ - begin_;
    if (line.size() + take > max_bytes) return std::unexpected(std::string("response line too long"));
    line.append(start, take);
    begin_ += take;
    if (newline != nullptr) {
      ++begin_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

namespace {

// The bytes of a literal as they arrive: received straight into their final place, one receive per
// call, so that a reader can work on what is there between the receives.
class LiteralArrival final : public ArrivingBytes {
 public:
  LiteralArrival(ByteStream& stream, char* data, std::size_t already, std::size_t total)
      : stream_(stream), data_(data), filled_(already), total_(total) {}

  [[nodiscard]] const char* data() const override { return data_; }
  [[nodiscard]] std::size_t size() const override { return total_; }
  [[nodiscard]] std::size_t received() const override { return filled_; }
  bool receive_more() override {
    if (filled_ == total_ || !status_) return false;
    stream_.expect_at_least(total_ - filled_);
    auto count = stream_.read_some(data_ + filled_, total_ - filled_);
    if (!count || *count == 0) {
      status_ = std::unexpected(count ? std::string("Connection closed by the server") : std::move(count.error()));
      return false;
    }
    filled_ += *count;
    return true;
  }
  [[nodiscard]] std::expected<void, std::string>& status() { return status_; }

 private:
  ByteStream& stream_;
  char* data_;
  std::size_t filled_;
  std::size_t total_;
  std::expected<void, std::string> status_;
};

}  // namespace

std::expected<void, std::string> BufferedReader::read_exact(std::size_t size, std::string& out,
                                                            const LiteralReader* reader) {
  // What the buffer holds goes first; the rest of a large literal is read straight into the target,
  // sized once (growing it per read would clear the remainder again on every record).
  const std::size_t buffered = std::min(size, end_ - begin_);
  out.append(buffer_ + begin_, buffered);
  begin_ += buffered;
  size -= buffered;
  if (size == 0) return {};
  if (size < kBufferSize) {
    while (size > 0) {
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      const std::size_t take = std::min(size, end_ - begin_);
      out.append(buffer_ + begin_, take);
      begin_ += take;
      size -= take;
    }
    return {};
  }
  // The stream writes straight into the grown string: no zero fill of megabytes that are overwritten.
  // A reader works on the bytes between the receives, while the rest is still on its way; whatever it
  // left unreceived is received after it.
  std::expected<void, std::string> status;
  std::exception_ptr fault;  // a reader's fault may not leave the resize; it is raised after it
  const std::size_t start = out.size();
  const QuietBrokenPipe quiet;  // once for the whole literal, not around each record's read
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t total) noexcept {
    LiteralArrival arrival(stream_, data, start, total);
    if (reader != nullptr && *reader) {
      try {
        (*reader)(arrival);
      } catch (...) {
        fault = std::current_exception();
      }
    }
    while (arrival.receive_more()) {
    }
    status = std::move(arrival.status());
    return arrival.received();
  });
  stream_.expect_at_least(0);
  if (fault) std::rethrow_exception(fault);
  return status;
}

}  // namespace nivora::mail
