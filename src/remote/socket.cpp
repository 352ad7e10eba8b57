// The signal socket's task: connect, listen, ping, renew, and back off after failures.
#include "src/remote/socket.hpp"

#include <boost/asio/connect.hpp>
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
#include <system_error>
#include <thread>

#include "base/close_on_exec.hpp"
#include "tools/trace.hpp"

namespace nivora::remote {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

// Keeps a WebSocket to the backend open and tells the page when a signal arrives. Each start gives
// a new generation its own thread, where run makes attempt after attempt; an attempt gets a token,
// builds the address and stays in serve until the connection ends. Connection's handlers run on
// that thread alone, so its flags need no lock. Other threads reach it through StopNotify, and
// they move the generation before they raise, because whoever is woken compares the generation to
// learn whether it is still current.
backend::BackendError error(std::string code, std::string message) {
  return backend::BackendError{std::move(code), std::move(message), 0, std::nullopt};
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// A value that may stand in a header: no control character but the tab.
bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != 0x09) || byte == 0x7f;
  });
}

struct Headers {
  std::string authorization;
  std::string device_id;
  std::string app_version;
  std::string locale;
};

// One open connection on its own I/O context: one reader, one writer at a time (pings, close).
template <class Ws>
class Connection {
 public:
  enum class End { lost, expired, stopped };

  Connection(net::io_context& io, Ws& ws, const SocketHooks& hooks, std::function<bool()> current)
      : io_(io), ws_(ws), hooks_(hooks), current_(std::move(current)), ping_(io), renewal_(io) {}

  // Arms both timers and the first read without blocking; the caller then runs the context. Pings
  // and reads renew themselves, while the renewal timer fires once.
  void begin() {
    renewal_.expires_after(hooks_.timing.renewal);
    renewal_.async_wait([this](beast::error_code ec) {
      if (!ec) finish(End::expired);
    });
    schedule_ping();
    read();
  }

  // Ends the connection: lost drops it; expired and stopped close it in the orderly way.
  void finish(End end) {
    // The first reason wins. Later calls are normal, because closing makes the pending read fail
    // and report lost.
    if (end_) return;
    end_ = end;
    ping_.cancel();
    renewal_.cancel();
    if (end == End::lost) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    // While a ping is under way the close is only noted, and the ping's handler carries it out, so
    // the two do not overlap.
    if (writing_) {
      close_after_write_ = true;
      return;
    }
    close();
  }

  [[nodiscard]] End end() const { return end_.value_or(End::lost); }

 private:
  // The socket is closed whatever the closing handshake gave, so that no operation stays pending
  // and io.run can return.
  void close() {
    writing_ = true;
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
      writing_ = false;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void next_turn() {
    if (!current_()) finish(End::stopped);
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        finish(End::lost);
        return;
      }
      // A text message counts only as a signal: its content is dropped, and a binary one emits
      // nothing.
      if (ws_.got_text()) hooks_.emit("remote://signal", Json{{"reason", "inbox"}});
      buffer_.consume(buffer_.size());
      next_turn();
      if (!end_) read();
    });
  }

  void schedule_ping() {
    ping_.expires_after(hooks_.timing.ping);
    ping_.async_wait([this](beast::error_code ec) {
      // The timer may have fired just before finish cancelled it, and ec is then clear, so end_
      // has to be tested as well.
      if (ec || end_) return;
      writing_ = true;
      ws_.async_ping({}, [this](beast::error_code sent) {
        writing_ = false;
        // Tested first because end_ is already set in this case: returning on it would lose the
        // waiting close and leave the read pending.
        if (close_after_write_) {
          close_after_write_ = false;
          close();
          return;
        }
        if (end_) return;
        if (sent) {
          finish(End::lost);
          return;
        }
        next_turn();
        if (!end_) schedule_ping();
      });
    });
  }

  net::io_context& io_;
  Ws& ws_;
  const SocketHooks& hooks_;
  std::function<bool()> current_;
  net::steady_timer ping_;
  net::steady_timer renewal_;
  beast::flat_buffer buffer_;
  std::optional<End> end_;
  bool writing_ = false;
  bool close_after_write_ = false;
};

// Runs the I/O context until `done` or the time limit; false on the limit.
bool run_until(net::io_context& io, const bool& done, std::chrono::milliseconds limit) {
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (io.run_one_until(deadline) == 0 && !done) return false;
  }
  return true;
}

}  // namespace

// Splits the base address and appends the socket's path. With TLS, host:8443/api/ gives the host
// `host`, the port 8443 and the target /api/remote/v1/ws; a port left out becomes 443, or 80
// without TLS.
std::expected<SocketUrl, backend::BackendError> socket_url(std::string_view base, bool allow_loopback_ws) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  SocketUrl url;
  std::string_view rest;
  if (base.starts_with("https://")) {
    url.tls = true;
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
  } else {
    return std::unexpected(error("bad_request", "Адрес бэкенда без схемы"));
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(error("bad_request", "Плохой адрес сокета: нет узла"));
  }
  // A bracketed IPv6 host has colons of its own, so its port is looked for after "]:". For
  // [::1]:8080 `colon` is 4, the host is [::1] and the port starts at 6.
  const auto colon = authority.starts_with('[') ? authority.find("]:") : authority.rfind(':');
  if (colon != std::string_view::npos && (!authority.starts_with('[') || authority[colon] == ']')) {
    const std::size_t port_at = authority.starts_with('[') ? colon + 2 : colon + 1;
    url.host = std::string(authority.substr(0, authority.starts_with('[') ? colon + 1 : colon));
    url.port = std::string(authority.substr(port_at));
  } else {
    url.host = std::string(authority);
    url.port = url.tls ? "443" : "80";
  }
  if (url.port.empty() || !std::all_of(url.port.begin(), url.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(error("bad_request", "Плохой адрес сокета: неверный порт"));
  }
  // The account's token never travels in the clear.
  if (!url.tls && !(allow_loopback_ws && loopback_host(url.host))) {
    return std::unexpected(error("bad_request", "Плохой адрес сокета: токен передаётся только по wss://"));
  }
  url.target = path + "/remote/v1/ws";
  return url;
}

std::uint64_t StopNotify::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

// A callback is called once and then dropped. It runs with the mutex held, so it must not call
// back into StopNotify, which would deadlock.
void StopNotify::raise() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  raised_.notify_all();
  // Called under the lock, so that `forget` returning means the callback is not running.
  for (auto& [id, callback] : callbacks_) callback();
  callbacks_.clear();
}

// True also when the raise came before this call but after `since` was read; false on the timeout.
bool StopNotify::wait_for(std::uint64_t since, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return raised_.wait_for(lock, timeout, [&] { return epoch_ != since; });
}

std::uint64_t StopNotify::on_raise(std::uint64_t since, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_id_;
  // A raise after `since` was read has already gone through the list, so the callback runs here
  // and is not stored. A later forget with this id finds nothing to erase.
  if (epoch_ != since) {
    callback();
    return id;
  }
  callbacks_.emplace_back(id, std::move(callback));
  return id;
}

void StopNotify::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

// Retires an older run by moving the generation on, without waiting for its thread to end. The new
// thread holds a shared pointer, so the state lives until run returns.
void RemoteSocketState::start() {
  const std::uint64_t generation = ++generation_;
  stop_notify_.raise();
  ++running_;
  try {
    std::thread([self = shared_from_this(), generation] {
      tools::set_current_thread_name("remote-socket");
      self->run(generation);
      --self->running_;
    }).detach();
  } catch (const std::system_error& failure) {
    --running_;
    tools::trace_note_line("remote", std::string("сокет не запустился: ") + failure.what());
  }
}

// Tells the page at once instead of waiting for the thread; the run being ended may send the same
// event again.
void RemoteSocketState::stop() {
  ++generation_;
  stop_notify_.raise();
  hooks_.emit("remote://socket", Json{{"connected", false}});
}

void RemoteSocketState::run(std::uint64_t generation) {
  auto backoff = hooks_.timing.first_backoff;
  for (;;) {
    // The wait is set up before the check, so that a stop in between is not missed.
    const std::uint64_t since = stop_notify_.epoch();
    if (generation_.load() != generation) return;
    std::expected<End, backend::BackendError> attempt = [&]() -> std::expected<End, backend::BackendError> {
      auto token = hooks_.access_token();
      if (!token) return std::unexpected(token.error());
      auto url = socket_url(hooks_.base_url(), hooks_.allow_loopback_ws);
      if (!url) return std::unexpected(url.error());
      return serve(generation, *url, *token);
    }();
    if (!attempt) {
      tools::trace_note_line("remote", "сокет не поднялся: " + attempt.error().message);
      hooks_.emit("remote://socket", Json{{"connected", false}});
    } else {
      hooks_.emit("remote://socket", Json{{"connected", false}});
      if (*attempt == End::stopped) return;
      // A renewal reconnects without a wait and asks for the token again.
      if (*attempt == End::expired) continue;
      backoff = hooks_.timing.first_backoff;  // the connection had opened
    }
    if (generation_.load() != generation) return;
    if (hooks_.on_wait) hooks_.on_wait(backoff);
    // A stop or a new start cuts the wait short, and the generation check at the top of the loop
    // then ends this run.
    stop_notify_.wait_for(since, backoff);
    // With a first wait of 2 s and a cap of 60 s, for example, failures in a row wait 2, 4, 8, 16,
    // 32 and then 60 s.
    backoff = std::min(backoff * 2, hooks_.timing.max_backoff);
  }
}

namespace {

template <class Ws>
std::expected<void, backend::BackendError> handshake(Ws& ws, net::io_context& io, const SocketUrl& url,
                                                     const Headers& headers, std::chrono::milliseconds limit) {
  // Only the opening handshake gets the limit. The idle timeout and Beast's own keep-alive pings
  // are off, since Connection pings on its own timer.
  ws.set_option(websocket::stream_base::timeout{limit, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.set("authorization", headers.authorization);
    request.set("x-device-id", headers.device_id);
    request.set("x-app-version", headers.app_version);
    request.set("x-nivora-locale", headers.locale);
  }));
  beast::error_code ec;
  bool done = false;
  const std::string host = url.host + ":" + url.port;
  ws.async_handshake(host, url.target, [&](beast::error_code result) {
    ec = result;
    done = true;
  });
  if (!run_until(io, done, limit) || ec) {
    return std::unexpected(
        error("network_unavailable", "Нет связи с сокетом: " + (ec ? ec.message() : std::string("время вышло"))));
  }
  return {};
}

}  // namespace

namespace {

// A failed step of an attempt; it never leaves `serve`.
struct Failure {
  backend::BackendError error;
};

}  // namespace

// Blocks until the connection has ended. An End comes only from `opened`, so run can take it as a
// sign that the connection had been up.
std::expected<RemoteSocketState::End, backend::BackendError> RemoteSocketState::serve(std::uint64_t generation,
                                                                                      const SocketUrl& url,
                                                                                      const std::string& token) {
  const Headers headers{"Bearer " + token, hooks_.device_id(), hooks_.app_version(), hooks_.locale()};
  // A line break in a value would end its header field early, so such a value fails the attempt
  // before anything is sent.
  for (const auto* value : {&headers.authorization, &headers.device_id, &headers.app_version, &headers.locale}) {
    if (!header_value_ok(*value)) return std::unexpected(error("bad_request", "Некорректный заголовок авторизации"));
  }
  net::io_context io;
  const auto limit = hooks_.timing.connect_timeout;
  tcp::resolver resolver(io);
  beast::error_code ec;
  // Turns [::1] into ::1, the form used for resolving and for the certificate's name; the Host
  // header keeps the brackets.
  const std::string host = url.host.starts_with('[') ? url.host.substr(1, url.host.size() - 2) : url.host;
  auto endpoints = resolver.resolve(host, url.port, ec);
  if (ec) return std::unexpected(error("network_unavailable", "Нет связи с сокетом: " + ec.message()));

  auto opened = [&](auto& ws) -> End {
    hooks_.emit("remote://socket", Json{{"connected", true}});
    hooks_.emit("remote://signal", Json{{"reason", "connected"}});
    tools::trace_note_line("remote", "сокет подключён");
    using Ws = std::remove_reference_t<decltype(ws)>;
    Connection<Ws> connection(io, ws, hooks_, [this, generation] { return generation_.load() == generation; });
    const std::uint64_t since = stop_notify_.epoch();
    // A raise comes from another thread, so the callback only posts, and finish itself runs inside
    // io.run on this one.
    const std::uint64_t watch = stop_notify_.on_raise(since, [&io, &connection] {
      net::post(io, [&connection] { connection.finish(Connection<Ws>::End::stopped); });
    });
    // A raise from before the epoch was read does not show against `since`, but the generation was
    // moved ahead of it and does show. A second finish has no effect.
    if (generation_.load() != generation) {
      net::post(io, [&connection] { connection.finish(Connection<Ws>::End::stopped); });
    }
    connection.begin();
    io.restart();
    io.run();
    // Has to come before `connection` is destroyed, since the callback refers to it. A finish
    // posted after io.run returned is not executed, because the context is not run again.
    stop_notify_.forget(watch);
    switch (connection.end()) {
      case Connection<Ws>::End::expired:
        return End::expired;
      case Connection<Ws>::End::stopped:
        return End::stopped;
      case Connection<Ws>::End::lost:
        break;
    }
    return End::lost;
  };

  auto connect = [&](auto& lowest) {
    bool done = false;
    lowest.expires_after(limit);
    lowest.async_connect(endpoints, [&](beast::error_code result, const tcp::endpoint&) {
      ec = result;
      done = true;
    });
    // The extra second lets the stream's own deadline fire first and report through ec.
    if (!run_until(io, done, limit + std::chrono::seconds(1)) || ec) {
      throw Failure{
          error("network_unavailable", "Нет связи с сокетом: " + (ec ? ec.message() : std::string("время вышло")))};
    }
    base::set_close_on_exec(lowest.socket().native_handle());
    // The deadline would otherwise stay armed and cut off later reads and writes once it passed;
    // the steps that follow are limited by run_until.
    lowest.expires_never();
  };

  try {
    if (!url.tls) {
      websocket::stream<beast::tcp_stream> ws(io);
      connect(beast::get_lowest_layer(ws));
      if (auto shaken = handshake(ws, io, url, headers, limit); !shaken) throw Failure{shaken.error()};
      return opened(ws);
    }
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_peer);
    if (hooks_.ca_file) {
      context.load_verify_file(hooks_.ca_file->string(), ec);
    } else {
      context.set_default_verify_paths(ec);
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, context);
    connect(beast::get_lowest_layer(ws));
    // The host name is sent in the first TLS message, so it has to be set before the handshake; a
    // server with several certificates chooses by it.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
      throw Failure{error("network_unavailable", "Нет связи с сокетом: имя узла для TLS не принято")};
    }
    // verify_peer alone checks the certificate's chain; this adds the comparison of its name with
    // the host.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
    bool done = false;
    ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code result) {
      ec = result;
      done = true;
    });
    if (!run_until(io, done, limit) || ec) {
      throw Failure{
          error("network_unavailable", "Нет связи с сокетом: " + (ec ? ec.message() : std::string("время вышло")))};
    }
    if (auto shaken = handshake(ws, io, url, headers, limit); !shaken) throw Failure{shaken.error()};
    return opened(ws);
  } catch (const Failure& failure) {
    return std::unexpected(failure.error);
  } catch (const std::exception& failure) {
    return std::unexpected(error("network_unavailable", std::string("Нет связи с сокетом: ") + failure.what()));
  }
}

}  // namespace nivora::remote
