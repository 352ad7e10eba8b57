// The loopback TLS server of the mail tests.
#include "tests/mail/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

namespace nivora::test {

namespace {

// Runs one scripted TLS conversation for each client that connects to a loopback port. The
// constructor binds a listener and starts an accept thread; that thread polls for clients and
// hands each one to a worker thread, which does the handshake and passes a Peer to the script. A
// Peer owns its SSL object and socket, and buffers what it reads. Worker threads and open
// descriptors are shared under one mutex, so that stop() can cut the sockets and then join.
class Peer final : public TlsPeer {
 public:
  Peer(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~Peer() override {
    // After drop() the close notification is skipped, so the client sees the connection end
    // without one.
    if (!dropped_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ::close(fd_);
  }
  std::optional<std::string> read_line() override {
    std::string line;
    while (true) {
      // Bytes past the line's end stay in buffer_ for the next read_line() or read_bytes(), so a
      // script can mix the two.
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
        char chunk[4096];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        // A partial last line is discarded: "ab" followed by a close gives none, not "ab".
        if (n <= 0) return std::nullopt;
        buffer_.assign(chunk, static_cast<std::size_t>(n));
      }
      const char c = buffer_[pos_++];
      if (c == '\n') {
        // Only one CR goes, and a bare "\n" gives an empty string, which differs from none.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line.push_back(c);
    }
  }
  std::optional<std::string> read_bytes(std::size_t count) override {
    std::string out;
    while (out.size() < count) {
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
        char chunk[16384];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.assign(chunk, static_cast<std::size_t>(n));
      }
      // With count 10, 4 bytes in out and 20 buffered, this takes 6 and leaves 14 for the next
      // read.
      const std::size_t take = std::min(count - out.size(), buffer_.size() - pos_);
      out.append(buffer_, pos_, take);
      pos_ += take;
    }
    return out;
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty() && !dropped_) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void drop() override {
    // The flag turns later writes into no-ops. The descriptor itself stays open until the
    // destructor closes it.
    dropped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  SSL* ssl_;
  int fd_;
  bool dropped_ = false;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace

// The port stays 0 in the bind, so the kernel picks a free one and getsockname() reads it back.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TlsServer::TlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key, Script script)
    : script_(std::move(script)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    SSL_CTX_free(context);
    throw std::runtime_error("test TLS server: certificate not loaded");
  }
  context_ = context;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener, and its workers use the context and the
  // script.
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsServer::stop() {
  // Later calls return at once, as when the destructor follows an explicit stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the accept thread has ended, no worker can be added behind the move below.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  // Joined outside the lock: a finishing worker needs the mutex to remove its descriptor, so
  // joining under it would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    // A client that keeps its connection open must not hold the server's threads.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void TlsServer::serve() {
  while (!stopping_) {
    pollfd waiter{listener_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when no client comes.
    if (::poll(&waiter, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so connections() includes clients whose handshake fails.
    ++accepted_;
    std::lock_guard lock(workers_mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      // The scripted server writes to clients that may have given up: that must not end the test run.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // A client silent for 10 seconds makes the read fail, so the script gets none instead of
      // waiting forever.
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        std::lock_guard forget(workers_mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        SSL_free(ssl);
        ::close(fd);
        return;
      }
      {
        Peer peer(ssl, fd);
        script_(peer);
        // Locals are destroyed in reverse: the lock is released, then the Peer closes the socket.
        // The descriptor has left open_fds_ by then, so stop() cannot shut down a reused number.
        std::lock_guard forget(workers_mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      }
    });
  }
}

}  // namespace nivora::test
