// A small asynchronous WebSocket server on one I/O thread for the signal-socket tests.
#include "tests/backend/fake_websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace nivora::fake {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Nothing queued on the I/O context owns the server, and no session owns itself: the context is a member
// of the server, so a handler that held either would keep both alive past the test, as a cycle.
struct FakeWebSocketServer::Impl {
  // Holds one TCP connection from its first HTTP request to the open WebSocket. Pending handlers
  // each hold a shared_ptr to it, so a connection that is not yet upgraded lives just as long as
  // its current operation.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket socket, Impl& owner) : ws(std::move(socket)), owner(owner) {}
    websocket::stream<beast::tcp_stream> ws;
    Impl& owner;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::vector<std::pair<bool, std::string>> outbox;  // (text, data)
    bool writing = false;
    bool open = false;

    // Reads the HTTP request separately instead of leaving that to the WebSocket accept, so
    // upgrade() can record the handshake and still choose to refuse it.
    void begin() {
      auto self = shared_from_this();
      http::async_read(ws.next_layer(), buffer, request, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->upgrade();
      });
    }
    void upgrade() {
      auto self = shared_from_this();
      {
        // The test thread reads these fields through last_headers() and last_target(), so the lock
        // covers the whole replacement and a reader never sees half of a handshake.
        std::lock_guard lock(owner.mutex);
        owner.headers.clear();
        for (const auto& field : request) {
          std::string name(field.name_string());
          // The cast to unsigned char is needed because std::tolower is undefined for negative
          // char values.
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          owner.headers[name] = std::string(field.value());
        }
        owner.target = std::string(request.target());
      }
      // Refused handshakes have already been recorded above, so a test can inspect their headers
      // too. A plain HTTP request gets the same 401 as a refused upgrade.
      if (owner.refusing || !websocket::is_upgrade(request)) {
        auto reply = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, request.version());
        reply->body() = "{}";
        reply->prepare_payload();
        // The handler captures the reply because async_write does not copy the message; without it
        // the response would be freed while still being sent.
        http::async_write(ws.next_layer(), *reply, [self, reply](beast::error_code, std::size_t) {
          beast::error_code ignored;
          self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
        return;
      }
      // The callback lives in the session's own stream, so it must not own the session.
      ws.control_callback([&owner = owner](websocket::frame_type kind, beast::string_view payload) {
        // Beast calls this from within a read, so control frames are noticed only while read()
        // keeps one pending.
        std::lock_guard lock(owner.mutex);
        if (kind == websocket::frame_type::pong) owner.pong_payloads.emplace_back(payload);
        if (kind == websocket::frame_type::ping) ++owner.ping_count;
      });
      // The request has already been taken off the socket, so it is handed over here; the overload
      // without it would wait for a second one.
      ws.async_accept(request, [self](beast::error_code ec) {
        if (ec) return;
        self->open = true;
        // A test that sees the new count and then calls open() or send_text() finds this session,
        // because work posted by on_io() runs after this handler has ended.
        ++self->owner.accepted_count;
        self->owner.sessions.push_back(self);
        self->read();
      });
    }
    void read() {
      auto self = shared_from_this();
      // Message contents are discarded. Reading goes on to serve control frames and to notice when
      // the peer leaves.
      buffer.consume(buffer.size());
      ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
        if (ec) {
          // The session stays in the list until stop(), so this flag, not the list's length, tells
          // how many are open.
          self->open = false;
          return;
        }
        self->read();
      });
    }
    // Must run on the I/O thread, as the queue has no lock. Beast allows one message write at a
    // time: of two quick sends, the first starts writing and the second waits in the outbox until
    // the first one's handler calls flush().
    void send(bool text, std::string data) {
      outbox.emplace_back(text, std::move(data));
      if (!writing) flush();
    }
    void flush() {
      if (outbox.empty() || !open) {
        writing = false;
        return;
      }
      writing = true;
      auto self = shared_from_this();
      auto [text, data] = std::move(outbox.front());
      outbox.erase(outbox.begin());
      // The bytes move into a shared string held by the handler, since net::buffer only points at
      // them.
      auto payload = std::make_shared<std::string>(std::move(data));
      // Sets the type of the next message, so it has to come before the write.
      ws.text(text);
      ws.async_write(net::buffer(*payload), [self, payload](beast::error_code, std::size_t) { self->flush(); });
    }
  };

  // Declared first and so destroyed last: the acceptor and the sessions' sockets refer to this
  // context.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards headers, target, pong_payloads and ping_count, which the I/O thread writes and the test
  // thread reads.
  mutable std::mutex mutex;
  std::map<std::string, std::string> headers;
  std::string target;
  std::vector<std::string> pong_payloads;
  int ping_count = 0;
  std::atomic<int> accepted_count{0};
  std::atomic<bool> refusing{false};
  std::vector<std::shared_ptr<Session>> sessions;   // I/O thread only
  std::vector<std::weak_ptr<Session>> connections;  // every connection, to close those not yet upgraded too

  void accept() {
    // Each handler starts the next accept, so one is pending at a time. An error, such as the
    // abort caused by stop() closing the acceptor, ends the chain.
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(socket), *self);
      self->connections.push_back(session);
      session->begin();
      self->accept();
    });
  }

  template <class Work>
  auto on_io(Work work) {
    std::promise<decltype(work())> done;
    auto future = done.get_future();
    net::post(io, [&] {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        done.set_value();
      } else {
        done.set_value(work());
      }
    });
    return future.get();
  }
};

FakeWebSocketServer::FakeWebSocketServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeWebSocketServer::~FakeWebSocketServer() {
  stop();
}

std::expected<std::unique_ptr<FakeWebSocketServer>, std::string> FakeWebSocketServer::start() {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which base_url() reads back from the acceptor.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("websocket server: " + ec.message());
  // Queued before the thread starts, because io.run() returns at once when it has no work.
  impl->accept();
  impl->thread = std::thread([impl] { impl->io.run(); });
  return std::unique_ptr<FakeWebSocketServer>(new FakeWebSocketServer(impl));
}

std::string FakeWebSocketServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

int FakeWebSocketServer::accepted() const {
  return impl_->accepted_count.load();
}

int FakeWebSocketServer::open() const {
  // The list and the open flags belong to the I/O thread, so the counting is done there.
  return impl_->on_io([this] {
    int count = 0;
    for (const auto& session : impl_->sessions) count += session->open ? 1 : 0;
    return count;
  });
}

std::map<std::string, std::string> FakeWebSocketServer::last_headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers;
}

std::string FakeWebSocketServer::last_target() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->target;
}

std::vector<std::string> FakeWebSocketServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pong_payloads;
}

int FakeWebSocketServer::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ping_count;
}

void FakeWebSocketServer::send_text(const std::string& text) {
  impl_->on_io([this, text] {
    for (const auto& session : impl_->sessions) session->send(true, text);
  });
}

void FakeWebSocketServer::send_binary(const std::string& bytes) {
  impl_->on_io([this, bytes] {
    for (const auto& session : impl_->sessions) session->send(false, bytes);
  });
}

void FakeWebSocketServer::ping(const std::string& payload) {
  impl_->on_io([this, payload] {
    for (const auto& session : impl_->sessions) {
      // A control frame carries at most 125 bytes of payload, so longer ones do not fit.
      if (session->open) session->ws.async_ping(websocket::ping_data(payload.c_str()), [session](beast::error_code) {});
    }
  });
}

void FakeWebSocketServer::close_all() {
  impl_->on_io([this] {
    for (const auto& session : impl_->sessions) {
      if (!session->open) continue;
      // Cleared here so that open() drops at once, without waiting for the pending read to fail.
      session->open = false;
      beast::error_code ignored;
      // The TCP connection is cut without a WebSocket close frame, so clients see a lost
      // connection rather than a closing handshake.
      beast::get_lowest_layer(session->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(session->ws).socket().close(ignored);
    }
  });
}

void FakeWebSocketServer::refuse(bool refuse) {
  impl_->refusing = refuse;
}

void FakeWebSocketServer::stop() {
  // Makes a second call harmless, such as the destructor's after a test has already stopped the
  // server.
  if (!impl_ || !impl_->thread.joinable()) return;
  // Closing every socket and the acceptor aborts all that is pending; the aborted handlers, which hold
  // their sessions, then run here once the thread is gone, so nothing is left holding a session.
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& weak : impl->connections) {
      if (auto session = weak.lock()) beast::get_lowest_layer(session->ws).socket().close(ignored);
    }
    impl->connections.clear();
    impl->sessions.clear();
    // Stopping last leaves the aborted handlers queued for the poll below.
    impl->io.stop();
  });
  impl_->thread.join();
  // A stopped context runs nothing until it is restarted; poll() then runs what is ready without
  // blocking.
  impl_->io.restart();
  impl_->io.poll();
}

}  // namespace nivora::fake
