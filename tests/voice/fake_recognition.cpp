// The fake recognition service: Boost.Beast over TLS on its own I/O thread.
#include "tests/voice/fake_recognition.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nivora::fake {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Serves WebSocket connections over TLS on a loopback port and records what the client sends, so
// that tests can wait for it and answer. A connection passes from accept() to begin(), which does
// the TLS handshake, reads the upgrade request and refuses or accepts it, and then to read(),
// which keeps itself going until an error. Sessions are touched only on the I/O thread while it
// runs: the sending methods wait for open handshakes and post their work there. Headers, counters
// and frames are shared with the test thread under one mutex, and a condition variable announces
// their changes.
std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Nothing queued on the I/O context owns the server or a session owns itself: the context is a member
// of the server, so a handler that held either would keep both alive past the test, as a cycle.
struct FakeRecognitionServer::Impl {
  // Declared first so that it is destroyed last: the acceptor and the stalled sockets below are
  // bound to it.
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::filesystem::path folder;
  unsigned short port = 0;

  // Guards the mode, headers, counters, frames and stalled sockets. The session pointers at the
  // end are left out, because only the I/O thread uses them until it has been joined.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Mode mode = Mode::serve;
  std::map<std::string, std::string> headers;
  int accepted = 0;
  int served = 0;  // connections accepted to be served
  int opened = 0;  // of which the opening handshake has completed
  std::vector<ReceivedFrame> frames;
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& owner, tcp::socket socket, int number) : ws(std::move(socket), owner.tls), number(number) {}
    Socket ws;
    int number;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::vector<std::shared_ptr<std::string>> outbox;  // a null entry closes the connection
    // Beast allows one message write at a time on a stream, so the others wait in the outbox.
    bool writing = false;
    bool open = false;
  };
  // Weak, because a session is owned only by its pending handlers. Once those are gone it is
  // freed, and a later send finds nothing and does nothing.
  std::weak_ptr<Session> newest;
  std::vector<std::weak_ptr<Session>> sessions;  // I/O thread only, to close them all at the end

  void record(ReceivedFrame frame) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    changed.notify_all();
  }

  // One accept is pending at a time, and its handler starts the next. An error, such as the
  // acceptor being closed, ends the chain.
  void accept() {
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      Mode current;
      int number;
      {
        // The mode is read once per connection, so set_mode affects only connections accepted
        // afterwards. Numbers start at 1 and include stalled and refused connections.
        std::lock_guard lock(self->mutex);
        current = self->mode;
        number = ++self->accepted;
      }
      if (current == Mode::stall) {
        std::lock_guard lock(self->mutex);
        // The socket is kept so that the connection stays open and silent. Dropping it would close
        // it, and the client would see an error instead of waiting.
        self->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));  // never answered
      } else {
        // Only connections meant to open are counted, since wait_open compares this with the
        // number opened; a refused one would hold it up until its timeout. Counting before the
        // handshake makes the wait cover the whole of it.
        if (current == Mode::serve) {
          std::lock_guard lock(self->mutex);
          ++self->served;
        }
        auto session = std::make_shared<Session>(*self, std::move(socket), number);
        self->sessions.push_back(session);
        self->begin(session, current);
      }
      self->accept();
    });
  }

  void begin(const std::shared_ptr<Session>& session, Mode current) {
    session->ws.next_layer().async_handshake(ssl::stream_base::server, [this, session, current](beast::error_code ec) {
      if (ec) return;
      // The upgrade request is read separately from the WebSocket accept, so its headers can be
      // recorded and a refusal can be sent as an ordinary HTTP reply.
      http::async_read(session->ws.next_layer(), session->buffer, session->request,
                       [this, session, current](beast::error_code read_ec, std::size_t) {
                         if (read_ec) return;
                         {
                           std::lock_guard lock(mutex);
                           // Only the newest request is kept. Names are lower-cased for lookup,
                           // and if a header is repeated the last value wins.
                           headers.clear();
                           for (const auto& field : session->request) {
                             headers[lower(std::string(field.name_string()))] = std::string(field.value());
                           }
                           changed.notify_all();
                         }
                         if (current == Mode::refuse) {
                           auto response =
                               std::make_shared<http::response<http::string_body>>(http::status::unauthorized, 11);
                           response->body() = "no";
                           response->prepare_payload();
                           // The handler holds the response because it must outlive the write.
                           // When the handler is gone nothing owns the session any more, and the
                           // connection closes with it.
                           http::async_write(session->ws.next_layer(), *response,
                                             [session, response](beast::error_code, std::size_t) {});
                           return;
                         }
                         // The callback lives in the session's own stream, so it must not own the session.
                         session->ws.control_callback(
                             [this, number = session->number](websocket::frame_type kind, beast::string_view payload) {
                               // Beast calls this only while a read is in progress, which the loop
                               // in read() provides. The close code and reason are not kept.
                               if (kind == websocket::frame_type::pong) record({"pong", std::string(payload), number});
                               if (kind == websocket::frame_type::close) record({"close", "", number});
                             });
                         session->ws.async_accept(session->request, [this, session](beast::error_code accept_ec) {
                           if (accept_ec) return;
                           // The session is ready and newest before the count goes up, so a test
                           // released by wait_open can send to it.
                           session->open = true;
                           newest = session;
                           {
                             std::lock_guard lock(mutex);
                             ++opened;
                             changed.notify_all();
                           }
                           read(session);
                         });
                       });
    });
  }

  void read(const std::shared_ptr<Session>& session) {
    // The buffer appends, so without this each frame would be recorded with the previous ones in
    // front of it.
    session->buffer.consume(session->buffer.size());
    // Holding the session in the handler is what keeps it alive between messages; after an error
    // nothing is started again and it can be freed.
    session->ws.async_read(session->buffer, [this, session](beast::error_code ec, std::size_t) {
      if (ec) {
        session->open = false;
        return;
      }
      record({session->ws.got_text() ? "text" : "binary", beast::buffers_to_string(session->buffer.data()),
              session->number});
      read(session);
    });
  }

  void write(const std::shared_ptr<Session>& session) {
    // Callers may call this at any time: it does nothing while a write is running, and the
    // completion handler calls it again for the next entry.
    if (session->writing || session->outbox.empty() || !session->open) return;
    session->writing = true;
    auto text = session->outbox.front();
    session->outbox.erase(session->outbox.begin());
    if (!text) {
      // The writing flag stays set on this path, so nothing queued behind the close is sent.
      session->ws.async_close(websocket::close_code::normal, [session](beast::error_code) {});
      return;
    }
    session->ws.text(true);
    // The handler holds the text because the buffer only points to it.
    session->ws.async_write(net::buffer(*text), [this, session, text](beast::error_code, std::size_t) {
      session->writing = false;
      write(session);
    });
  }
};

std::expected<std::unique_ptr<FakeRecognitionServer>, std::string> FakeRecognitionServer::start(
    const std::filesystem::path& folder) {
  auto impl = std::make_shared<Impl>();
  impl->folder = folder;
  const std::string f = "'" + folder.string() + "'";
  const std::string script =
      "cd " + f +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
      " -out ca.pem -days 2 -subj /CN=nivora-test-ca >/dev/null 2>&1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
      " -subj /CN=127.0.0.1 >/dev/null 2>&1"
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile server.ext >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0)
    return std::unexpected(std::string("openssl could not make the test certificates"));
  beast::error_code ec;
  impl->tls.use_certificate_chain_file((folder / "server.pem").string(), ec);
  // Each step runs only if the one before it succeeded, so the error reported is the first.
  if (!ec) impl->tls.use_private_key_file((folder / "server.key").string(), ssl::context::pem, ec);
  if (ec) return std::unexpected("certificate: " + ec.message());
  // Port 0 lets the system pick a free one; the real number is known only after the bind and is
  // read back below.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the context has no work.
  impl->accept();
  impl->thread = std::thread([impl] { impl->io.run(); });
  return std::unique_ptr<FakeRecognitionServer>(new FakeRecognitionServer(impl));
}

FakeRecognitionServer::FakeRecognitionServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// With the I/O thread gone, every socket is closed and the handlers that closing aborts are run here, so
// the sessions they hold are freed while the TLS context and the context's services still exist.
FakeRecognitionServer::~FakeRecognitionServer() {
  // The join has to follow before anything else is touched, since sessions are not locked.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (const auto& weak : impl_->sessions) {
    if (auto session = weak.lock()) beast::get_lowest_layer(session->ws).socket().close(ignored);
  }
  for (const auto& socket : impl_->stalled) socket->close(ignored);
  impl_->stalled.clear();
  // A stopped context runs nothing until it is restarted. poll() then runs the aborted handlers
  // without waiting for more.
  impl_->io.restart();
  impl_->io.poll();
}

std::string FakeRecognitionServer::url() const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + "/v1/stream";
}
std::filesystem::path FakeRecognitionServer::ca_file() const {
  return impl_->folder / "ca.pem";
}

void FakeRecognitionServer::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

std::map<std::string, std::string> FakeRecognitionServer::last_headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers;
}

int FakeRecognitionServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Returns a copy, so the caller can look through it while new frames arrive.
std::vector<ReceivedFrame> FakeRecognitionServer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

bool FakeRecognitionServer::wait(const std::function<bool(const std::vector<ReceivedFrame>&)>& done) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is checked at once and after each change, with the mutex held, so it must not
  // call frames() or another method that locks. The result is false if it does not hold within 30
  // seconds.
  return impl_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return done(impl_->frames); });
}

// The client's side of a handshake completes before this side's: the test's next action waits for it.
void FakeRecognitionServer::wait_open() const {
  std::unique_lock lock(impl_->mutex);
  // With no connection to serve both counts are zero and this returns immediately. It also returns
  // after 30 seconds without reporting that time ran out.
  impl_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->opened == impl_->served; });
}

void FakeRecognitionServer::send_text(const std::string& text) {
  wait_open();
  // The outbox belongs to the I/O thread, so the text is copied and handed over. The raw pointer
  // keeps the queued handler from owning the server.
  net::post(impl_->io, [impl = impl_.get(), text] {
    if (auto session = impl->newest.lock()) {
      session->outbox.push_back(std::make_shared<std::string>(text));
      impl->write(session);
    }
  });
}

void FakeRecognitionServer::ping(const std::string& payload) {
  wait_open();
  net::post(impl_->io, [impl = impl_.get(), payload] {
    if (auto session = impl->newest.lock()) {
      websocket::ping_data data;
      // Control frames carry at most 125 bytes, which is also the capacity of ping_data.
      data.assign(payload.data(), payload.size());
      // Skips the outbox, as Beast allows a ping while a message is being written. The client's
      // pong is recorded as a frame.
      session->ws.async_ping(data, [session](beast::error_code) {});
    }
  });
}

void FakeRecognitionServer::close() {
  wait_open();
  net::post(impl_->io, [impl = impl_.get()] {
    if (auto session = impl->newest.lock()) {
      // The null entry goes behind texts already queued, so those are sent before the connection
      // closes.
      session->outbox.push_back(nullptr);
      impl->write(session);
    }
  });
}

}  // namespace nivora::fake
