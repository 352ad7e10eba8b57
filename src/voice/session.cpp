// The dictation session over Boost.Beast: connect, TLS, the opening handshake, then one reader and one
// writer on the voice I/O thread.
#include "src/voice/session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <future>

#include "base/base64.hpp"
#include "base/close_on_exec.hpp"
#include "tools/panic.hpp"

namespace nivora::voice {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using backend::BackendError;

namespace {

// Keeps one current dictation session in a slot, whose commands put audio and control texts on
// that session's WriterQueue. start opens the connection through Opening, installs a new Producer
// in the slot, then lets Connection read service messages for the window and write out the queue.
// Socket work runs on one I/O thread, so Opening and Connection keep their flags without locks,
// while the slot and the queue are shared between threads under their own mutexes. Dropping the
// Producer ends a session: the writer sends what is left and then closes. Generation numbers stop
// an old connection's end from clearing a newer session.
BackendError local_error(std::string code, std::string message) {
  return BackendError{std::move(code), std::move(message), 0, std::nullopt};
}

constexpr const char* kStopText = R"({"type":"stop"})";
constexpr const char* kCancelText = R"({"type":"cancel"})";

}  // namespace

// ---- the writer queue ----

bool WriterQueue::push(VoiceOutgoing item) {
  {
    // The lock covers the queue change alone, because wake() takes the same mutex again.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
  }
  wake();
  return true;
}

// Queued items come before the end of the queue, so nothing pushed before the last producer left
// is lost. With a cancel text queued and no producers, the first call returns item and the second
// returns ended; an empty queue with one producer returns wait.
WriterQueue::Next WriterQueue::take(VoiceOutgoing& out) {
  std::lock_guard lock(mutex_);
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    return Next::item;
  }
  return producers_ == 0 ? Next::ended : Next::wait;
}

// Final: pending items are dropped, later pushes return false, and with the waker gone a producer
// that leaves afterwards wakes nobody.
void WriterQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  waker_ = nullptr;
}

void WriterQueue::set_waker(std::function<void()> waker) {
  {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }
  // Items pushed before the waker was set found nobody to wake, so one wake now makes the writer
  // look at the queue.
  wake();
}

void WriterQueue::add_producer() {
  std::lock_guard lock(mutex_);
  ++producers_;
}

void WriterQueue::remove_producer() {
  {
    std::lock_guard lock(mutex_);
    --producers_;
  }
  // The writer may be idle on an empty queue and needs this wake to see that the last producer has
  // gone.
  wake();
}

// Calls a copy of the waker outside the lock, so a waker may use the queue or take other locks
// without a deadlock.
void WriterQueue::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker) waker();
}

// Ties the producer count to this object's lifetime; the destructor's decrement is what lets
// take() report the end.
Producer::Producer(std::shared_ptr<WriterQueue> queue) : queue_(std::move(queue)) {
  queue_->add_producer();
}
Producer::~Producer() {
  queue_->remove_producer();
}

// ---- small checks ----

std::expected<ProxyAddress, std::string> parse_proxy_address(std::string_view url) {
  if (!url.starts_with("wss://")) return std::unexpected(std::string("нужен адрес wss://"));
  std::string_view rest = url.substr(6);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The authority ends at '#' as well, so searching the tail is enough to find a fragment.
  if (tail.find('#') != std::string_view::npos) return std::unexpected(std::string("адрес с фрагментом (#)"));
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::unexpected(std::string("пробел или управляющий символ в адресе"));
  }
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("имя пользователя в адресе"));
  ProxyAddress address;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address contains colons of its own, so the port is looked for after the
  // bracket: "[::1]:8443" gives host "::1" and port "8443".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("незакрытая скобка в адресе узла"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(std::string("лишние символы после адреса узла"));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("нет узла"));
  // "host:" and "host" both leave port empty; the trailing colon tells a missing number from an
  // omitted port, which becomes 443 below.
  if (port.empty() && authority.ends_with(':')) return std::unexpected(std::string("пустой порт"));
  if (!port.empty()) {
    // The length and digit tests come first, so std::stoul gets at most five digits and cannot
    // throw; 65535 passes, while 0 and 65536 are refused.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return std::unexpected("неверный порт " + std::string(port));
    }
  }
  address.host = std::string(host);
  address.port = port.empty() ? "443" : std::string(port);
  // Keeps the authority as written, brackets and port included, for the Host header, while
  // address.host is the bare name used for resolving and TLS.
  address.host_header = std::string(authority);
  // A request target must start with a slash, so "?x=1" becomes "/?x=1" and an empty tail becomes
  // "/".
  address.target = tail.empty() ? "/" : (tail.starts_with('?') ? "/" + std::string(tail) : std::string(tail));
  return address;
}

// Accepts tab, printable ASCII and bytes from 128 up. A carriage return (13) or line feed (10) is
// refused because it would end the header line early.
std::expected<std::string, BackendError> voice_header_value(std::string value) {
  for (unsigned char c : value) {
    if (!(c == 9 || (c >= 32 && c <= 126) || c >= 128)) {
      return std::unexpected(local_error("bad_request", "Некорректный заголовок авторизации"));
    }
  }
  return value;
}

// ---- the I/O thread and one connection ----

struct VoiceState::Io {
  net::io_context context;
  // Keeps run() from returning while no operation is pending, so the thread survives between
  // sessions until shutdown() resets the guard.
  net::executor_work_guard<net::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
};

// Takes the thread and session out under the lock and does the rest outside it, since joining
// while holding mutex_ could block a handler that needs it. A second call finds both empty and
// does nothing.
void VoiceState::shutdown() {
  std::shared_ptr<Io> io;
  std::optional<Session> session;
  {
    std::lock_guard lock(mutex_);
    io = std::move(io_);
    session.swap(slot_);
  }
  // The session's sender wakes its connection's writer on the I/O context when it goes, so it goes
  // while the context still exists, not after it with the state's members.
  session.reset();
  if (!io) return;
  io->guard.reset();
  // Makes run() return without waiting for the remaining handlers, so a session still open here
  // gets no closing handshake.
  io->context.stop();
  // The last owner may let go from one of the thread's own handlers: the thread then ends by itself.
  if (io->thread.get_id() == std::this_thread::get_id()) {
    io->thread.detach();
  } else if (io->thread.joinable()) {
    io->thread.join();
  }
}

namespace {

using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Lives through the shared pointers held by its pending operations: once neither a read nor a
// write nor a close is outstanding, nothing here keeps it alive. Its members are touched on the
// I/O thread after run().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::io_context& io, std::shared_ptr<ssl::context> tls) : io_(io), tls_(std::move(tls)), ws_(io, *tls_) {}

  Socket& socket() { return ws_; }

  // Starts the reader and the writer; runs on the I/O thread.
  void run(std::weak_ptr<VoiceState> state, std::shared_ptr<WriterQueue> queue, std::uint64_t generation,
           std::string window) {
    state_ = std::move(state);
    window_ = std::move(window);
    queue_ = std::move(queue);
    generation_ = generation;
    // Runs on the I/O thread while a read is being processed. The pong goes through the queue so
    // that it takes its turn with the other writes, and the weak pointer keeps the connection from
    // holding the state alive.
    ws_.control_callback([weak = state_](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::ping) return;
      if (auto owner = weak.lock()) owner->send(VoiceOutgoing{OutgoingKind::pong, std::string(payload)});
    });
    // The connection owns the queue and the queue owns the waker, so a strong pointer here would
    // form a cycle that is broken only by close().
    std::weak_ptr<Connection> self = shared_from_this();
    queue_->set_waker([self, &io = io_] {
      // A push can come from any thread; posting moves pump() to the I/O thread, where the socket
      // and the flags may be used.
      net::post(io, [self] {
        if (auto connection = self.lock()) connection->pump();
      });
    });
    read();
  }

 private:
  // Starts the next read after the previous message has been handled, so one read is outstanding
  // at a time. Binary messages and text that is not valid JSON are dropped without ending the
  // session.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->reader_ended();
        return;
      }
      if (self->ws_.got_text()) {
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        // With exceptions turned off, a parse failure comes back as a discarded value.
        Json message = Json::parse(text, nullptr, false);
        if (!message.is_discarded()) {
          if (auto state = self->state_.lock()) state->emit(self->window_, message);
        }
      }
      // async_read appends to the buffer, so without this the next message would follow the old
      // one's bytes.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  // Any read error ends up here, including the normal end after a local close, so the window is
  // told "disconnected" in those cases too.
  void reader_ended() {
    if (auto state = state_.lock()) {
      // The generation matters when a new session is already installed: connection 1 ending while
      // session 2 holds the slot leaves it alone.
      state->clear_if_current(generation_);
      state->emit(window_, Json{{"type", "disconnected"}});
    }
    // The writer may wait for items no one will send: the connection is gone either way.
    if (!writer_done_) {
      writer_done_ = true;
      queue_->close();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

  // Writes one item at a time. Extra wakes during a write return at once, and the completion
  // handler calls pump() again, so items that arrived meanwhile are still sent, in order.
  void pump() {
    if (writing_ || writer_done_) return;
    VoiceOutgoing item;
    switch (queue_->take(item)) {
      case WriterQueue::Next::wait:
        return;
      case WriterQueue::Next::ended:
        finish_writer();
        return;
      case WriterQueue::Next::item:
        break;
    }
    writing_ = true;
    // The write uses these bytes after pump() has returned; the completion handler shares
    // ownership to keep them alive until then.
    auto bytes = std::make_shared<std::string>(std::move(item.bytes));
    auto done = [self = shared_from_this(), bytes](beast::error_code ec, std::size_t = 0) {
      self->writing_ = false;
      if (ec) {
        self->finish_writer();
        return;
      }
      self->pump();
    };
    if (item.kind == OutgoingKind::pong) {
      websocket::ping_data payload;
      // A WebSocket control frame carries at most 125 bytes, so the payload is cut to what
      // ping_data can hold.
      payload.assign(bytes->data(), std::min<std::size_t>(bytes->size(), payload.max_size()));
      ws_.async_pong(payload, [done](beast::error_code ec) mutable { done(ec); });
      return;
    }
    // The frame type is a setting of the stream, so it is set before each message: audio goes out
    // as binary, stop and cancel as text.
    ws_.binary(item.kind == OutgoingKind::audio);
    ws_.async_write(net::buffer(*bytes), done);
  }

  // The client's closing handshake (its failure ignored), then later pushes are discarded.
  void finish_writer() {
    // Reached after a write error or when the queue has ended. If reader_ended() came first the
    // socket is already closed, and no handshake is attempted.
    if (writer_done_) return;
    writer_done_ = true;
    queue_->close();
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  net::io_context& io_;
  std::shared_ptr<ssl::context> tls_;  // outlives the socket that refers to it
  Socket ws_;
  beast::flat_buffer buffer_;
  std::weak_ptr<VoiceState> state_;
  std::shared_ptr<WriterQueue> queue_;
  std::uint64_t generation_ = 0;
  std::string window_;  // the window that started the session: its messages go there
  // True from the start of a write or pong until its completion handler; Beast does not allow
  // overlapping writes on one stream.
  bool writing_ = false;
  bool writer_done_ = false;
};

// Resolves, connects, shakes hands over TLS and opens the socket within the limit; on the I/O thread.
class Opening : public std::enable_shared_from_this<Opening> {
 public:
  using Done = std::function<void(std::expected<std::shared_ptr<Connection>, std::string>)>;
  Opening(net::io_context& io, std::shared_ptr<ssl::context> tls, ProxyAddress address,
          std::vector<std::pair<std::string, std::string>> headers, std::chrono::milliseconds limit, Done done)
      : io_(io),
        tls_(std::move(tls)),
        resolver_(io),
        timer_(io),
        address_(std::move(address)),
        headers_(std::move(headers)),
        limit_(limit),
        done_(std::move(done)),
        connection_(std::make_shared<Connection>(io, tls_)) {}

  // One timer covers all the steps from resolving to the WebSocket handshake. Each handler holds a
  // shared pointer, so the object stays alive until its last operation completes; it must
  // therefore be owned by a shared_ptr before this call.
  void begin() {
    timer_.expires_after(limit_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // An expiry may already be queued when the opening finishes; without the finished_ test it
      // would close a socket that is in use.
      if (ec || self->finished_) return;
      // The timer does not report the failure itself: cancelling and closing make the pending step
      // complete with an error, and fail() then uses this flag to choose the timeout text.
      self->timed_out_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(self->connection_->socket()).socket().close(ignored);
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail(ec);
                              self->connect(results);
                            });
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    auto& lowest = beast::get_lowest_layer(connection_->socket());
    lowest.async_connect(results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail(ec);
      // Keeps programs started by this process from inheriting the socket.
      base::set_close_on_exec(beast::get_lowest_layer(self->connection_->socket()).socket().native_handle());
      self->tls();
    });
  }

  void tls() {
    auto& stream = connection_->socket().next_layer();
    // Sends the host name in the TLS handshake, so a server with several names can choose the
    // matching certificate.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), address_.host.c_str())) {
      return fail(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
    }
    stream.set_verify_mode(ssl::verify_peer);
    // verify_peer checks the certificate chain; this also checks that the certificate was issued
    // for the host being called.
    stream.set_verify_callback(ssl::host_name_verification(address_.host));
    stream.async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail(ec);
      self->handshake();
    });
  }

  void handshake() {
    auto& ws = connection_->socket();
    ws.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws.async_handshake(address_.host_header, address_.target, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail(ec);
      // Set before the timer is cancelled and the result delivered, so neither a late expiry nor a
      // later fail() can act on the opened connection.
      self->finished_ = true;
      self->timer_.cancel();
      // No time limit on the open socket: it lives as long as the service keeps it.
      beast::get_lowest_layer(self->connection_->socket()).expires_never();
      self->done_(self->connection_);
    });
  }

  // Reports once, through done_. The limit is shown in whole seconds: 15000 ms reads as 15.
  void fail(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    done_(std::unexpected(timed_out_ ? "время ожидания истекло (" + std::to_string(limit_.count() / 1000) + " с)"
                                     : ec.message()));
  }

  net::io_context& io_;
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  ProxyAddress address_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds limit_;
  Done done_;
  std::shared_ptr<Connection> connection_;
  bool finished_ = false;
  bool timed_out_ = false;
};

}  // namespace

// ---- the state ----

VoiceState::VoiceState(VoiceHooks hooks) : hooks_(std::move(hooks)) {}

VoiceState::~VoiceState() {
  shutdown();
}

void VoiceState::emit(const std::string& window, const Json& message) const {
  if (hooks_.emit) hooks_.emit(window, message);
}

bool VoiceState::has_session() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value();
}

// Without a session the item is dropped silently. mutex_ is held during the push, which is fine
// because the waker just posts to the I/O thread and never calls back into the state here.
void VoiceState::send(VoiceOutgoing item) {
  std::lock_guard lock(mutex_);
  if (slot_) (void)slot_->sender->push(std::move(item));
}

// Empties the slot first, then queues the cancel text and drops the sender. That order lets the
// writer send the text, see the queue end and begin the closing handshake.
void VoiceState::cancel_step() {
  std::optional<Session> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(slot_);
  }
  if (taken) {
    (void)taken->sender->push(VoiceOutgoing{OutgoingKind::text, kCancelText});
    taken->sender.reset();
  }
}

// Puts the sender in the slot and returns the number by which its connection will later identify
// itself.
std::uint64_t VoiceState::install(std::unique_ptr<Producer> sender) {
  const std::uint64_t generation = ++counter_;
  std::optional<Session> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced.swap(slot_);
    slot_ = Session{std::move(sender), generation};
  }
  return generation;  // `replaced` releases the older session's sender, without a cancel text
}

void VoiceState::clear_if_current(std::uint64_t generation) {
  // Declared before the lock so that it is destroyed after it: the old sender, whose destructor
  // wakes the writer, goes once mutex_ is free.
  std::optional<Session> cleared;
  std::lock_guard lock(mutex_);
  if (slot_ && slot_->generation == generation) cleared.swap(slot_);
}

void VoiceState::audio(std::string_view chunk) {
  // A chunk that is not valid base64 is skipped and the session goes on.
  if (auto bytes = base::base64_decode(chunk)) send(VoiceOutgoing{OutgoingKind::audio, std::move(*bytes)});
}

void VoiceState::stop() {
  // Leaves the session in its slot, so the service can still send its last results; the slot
  // empties when the reader ends.
  send(VoiceOutgoing{OutgoingKind::text, kStopText});
}

void VoiceState::cancel() {
  cancel_step();
}

// Ends the previous session first, so it is gone even if this start fails. The network waits
// happen without mutex_, leaving the other commands free to run. The call must not come from the
// I/O thread, which it waits for.
std::expected<void, BackendError> VoiceState::start(const std::string& window) {
  cancel_step();
  auto token = hooks_.access_token();
  if (!token) return std::unexpected(token.error());
  auto config = hooks_.config();
  if (!config) return std::unexpected(config.error());
  const Json* voice = config->is_object() && config->contains("voice") ? &(*config)["voice"] : nullptr;
  // Each contains() guards the lookup after it, since operator[] on a const object requires the
  // key to exist. "enabled" must be JSON true; a string "true" counts as disabled.
  const bool enabled =
      voice != nullptr && voice->is_object() && voice->contains("enabled") && (*voice)["enabled"] == true;
  const std::string url =
      voice != nullptr && voice->is_object() && voice->contains("proxyUrl") && (*voice)["proxyUrl"].is_string()
          ? (*voice)["proxyUrl"].get<std::string>()
          : std::string();
  if (!enabled || url.size() < 6 || !url.starts_with("wss://")) {
    return std::unexpected(local_error("voice_disabled", "Голосовой ввод недоступен."));
  }
  auto address = parse_proxy_address(url);
  if (!address) return std::unexpected(local_error("bad_request", "Плохой адрес прокси: " + address.error()));
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto [name, value] : {std::pair<std::string, std::string>{"authorization", "Bearer " + *token},
                             {"x-device-id", hooks_.device_id()},
                             {"x-app-version", hooks_.app_version()}}) {
    auto checked = voice_header_value(std::move(value));
    if (!checked) return std::unexpected(checked.error());
    headers.emplace_back(name, std::move(*checked));
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (hooks_.ca_file) {
    tls->load_verify_file(hooks_.ca_file->string(), ec);
  } else {
    tls->set_default_verify_paths(ec);
  }
  std::shared_ptr<Io> io;
  {
    std::lock_guard lock(mutex_);
    // The context and its thread are created by the first start that gets this far and reused by
    // later ones; the local io keeps them alive after the lock is released.
    if (!io_) {
      io_ = std::make_shared<Io>();
      // The thread keeps the context alive until its loop has returned.
      io_->thread = tools::spawn_named_thread("voice-io", [io = io_] { io->context.run(); });
    }
    io = io_;
  }
  std::promise<std::expected<std::shared_ptr<Connection>, std::string>> opened;
  auto future = opened.get_future();
  // Captures locals of this function by reference, which is valid because future.get() below holds
  // the function until the opening has reported its result.
  net::post(io->context, [&, tls] {
    std::make_shared<Opening>(io->context, tls, *address, headers, hooks_.connect_limit,
                              [&opened, tls](std::expected<std::shared_ptr<Connection>, std::string> result) {
                                opened.set_value(std::move(result));
                              })
        ->begin();
  });
  auto connection = future.get();
  if (!connection) {
    return std::unexpected(local_error("network_unavailable", "Нет связи с распознаванием: " + connection.error()));
  }
  auto queue = std::make_shared<WriterQueue>();
  // Installed before run(), which needs the generation. Audio that arrives in between waits in the
  // queue until set_waker() wakes the writer.
  const std::uint64_t generation = install(std::make_unique<Producer>(queue));
  std::promise<void> running;
  net::post(io->context, [&running, connection = *connection, self = weak_from_this(), queue, generation, window] {
    connection->run(self, queue, generation, window);
    running.set_value();
  });
  // Waits until the reader and writer have started; it also keeps the promise, captured by
  // reference, alive until it is set.
  running.get_future().wait();
  return {};
}

}  // namespace nivora::voice
