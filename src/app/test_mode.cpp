// Test-mode HTTP server on loopback: sessions per window label, the asset protocol, commands, events.
#include "src/app/test_mode.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/close_on_exec.hpp"
#include "base/files.hpp"
#include "src/core/app.hpp"
#include "src/core/page_bridge.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  // RAND_bytes reports success only with 1. While the token is being made, the throw ends up as
  // the error text start() returns.
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) throw std::runtime_error("no randomness");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : data) {
    // High half first: byte 0x3f becomes "3f", so the 32-byte token is 64 characters long and a
    // 24-byte cookie 48.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides; its time does not depend on where they differ.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of query parameter `name`, percent-decoded; nothing when it is absent or holds an escape
// that is not two hex digits (such a value matches no token or label).
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without a further '&', amp is npos and the pair is the whole rest; the break below then ends
    // the loop.
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string value;
      std::string_view raw = pair.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
          // An escape cut off by the end of the value, such as "%4", gives -1 here instead of
          // reading past it. "%2D" gives 2 and 13, so 2 * 16 + 13 = 45, a '-'.
          const int high = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
          const int low = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
          if (high < 0 || low < 0) return std::nullopt;
          value += static_cast<char>(high * 16 + low);
          // Skips the two digits; the loop's own step skips the '%'.
          i += 2;
        } else {
          value += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Finds one cookie in a header such as "a=1; nivora_session=ab", here giving "ab". A missing
// cookie gives an empty string, which differs in length from every stored session and so matches
// none.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test keeps the index in range, and the '=' stops a longer name with the same
    // beginning from matching.
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// A label without a page of its own gets the main page, so any valid label can be opened.
std::string page_of_label(std::string_view label) {
  if (label == "floating-panel") return "/panel.html";
  if (label == "panel-menu") return "/panel-menu.html";
  if (label == "control-overlay") return "/overlay.html";
  return "/index.html";
}

// Accepts 1 to 64 letters, digits, '-' or '_'. The cast matters: isalnum is undefined for a
// negative char.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

// One open event stream. The broadcasting thread appends to the queue and the stream's thread
// empties it, both under this mutex; the label is set before the client is listed and does not
// change after that.
struct EventClient {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
};

}  // namespace

struct TestModeServer::Impl {
  Impl(App& app_) : app(app_), acceptor(io) {}

  App& app;
  // Declared before the acceptor, which is constructed from it. The context is never run, since
  // all socket calls here are blocking ones.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string token;
  std::uint16_t port = 0;
  // Guards sessions and clients. The token and port need no lock: they are set before the accept
  // thread starts and only read afterwards. Where a client's mutex is needed too, this one is
  // taken first.
  std::mutex mutex;
  std::map<std::string, std::string> sessions;  // cookie -> window label
  // Weak, because the stream's own thread owns its client; once the stream ends, the entry expires
  // and the next broadcast removes it.
  std::vector<std::weak_ptr<EventClient>> clients;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  static constexpr int kMaxConnections = 128;
  std::atomic<int> connections{0};

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) {
        // The destructor sets the flag before it shuts the socket down, so the accept it wakes
        // finds it set. Other accept errors are retried.
        if (stopping) return;
        continue;
      }
      base::set_close_on_exec(socket.native_handle());
      // A thread a connection, and no more connections than the tests use at once (a few windows'
      // pages, their event streams and the harness's calls): a client that only opens connections
      // costs the app a bounded number of threads.
      if (connections.fetch_add(1) >= kMaxConnections) {
        // fetch_add returns the count before the addition: 127 admits the 128th connection, 128
        // refuses the next one, which takes back its own addition.
        connections.fetch_sub(1);
        socket.close(ec);
        continue;
      }
      tools::spawn_named_thread("e2e-conn", [this, s = std::move(socket)]() mutable {
        serve(std::move(s));
        connections.fetch_sub(1);
      }).detach();
    }
  }

  void broadcast(const std::optional<std::string>& label, std::string_view event, const Json& payload) {
    // Dumped without indentation, so the JSON holds no raw line break and fits on one "data:" line
    // of the stream; invalid UTF-8 is replaced instead of throwing.
    const std::string text =
        Json{{"event", std::string(event)}, {"payload", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    std::erase_if(clients, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : clients) {
      auto client = weak.lock();
      // An event without a label goes to every stream, one with a label only to that window's
      // streams.
      if (!client || (label && *label != client->label)) continue;
      std::lock_guard client_lock(client->mutex);
      client->queue.push_back(text);
      client->wake.notify_one();
    }
  }

  // The window label of an authorised request, or nothing.
  std::optional<std::string> authorise(const http::request<http::string_body>& request) {
    if (auto it = request.find(http::field::authorization); it != request.end()) {
      std::string_view value(it->value().data(), it->value().size());
      // The bare token acts as the main window; other labels need a session from the open path.
      if (value.starts_with("Bearer ") && equal_secret(value.substr(7), token)) return "main";
    }
    if (auto it = request.find(http::field::cookie); it != request.end()) {
      const auto session = cookie_value(std::string_view(it->value().data(), it->value().size()), "nivora_session");
      std::lock_guard lock(mutex);
      for (const auto& [cookie, label] : sessions) {
        if (equal_secret(cookie, session)) return label;
      }
    }
    return std::nullopt;
  }

  bool same_origin(const http::request<http::string_body>& request) const {
    auto it = request.find(http::field::origin);
    if (it == request.end()) return true;  // not a browser request
    // Must match scheme, address and port exactly: a page loaded through "localhost" is refused,
    // as is one from another port.
    return std::string_view(it->value().data(), it->value().size()) == "http://127.0.0.1:" + std::to_string(port);
  }

  static http::response<http::string_body> plain(http::status status, std::string body, unsigned version) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the assignment.
    response.prepare_payload();
    return response;
  }

  void serve(tcp::socket socket) {
    // Kept across requests: a read may already take in the start of the next one on the same
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      // 64 MiB. A larger body makes the read fail, and the connection ends without a reply.
      parser.body_limit(64 * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      request = parser.release();
      const std::string target(request.target());
      const std::string path = target.substr(0, target.find('?'));

      // Handled here and not in handle(), because the stream keeps writing to the socket and has
      // no single response to return.
      if (path == "/__nivora/events" && request.method() == http::verb::get) {
        auto label = authorise(request);
        if (!label) {
          http::write(socket, plain(http::status::forbidden, "forbidden", request.version()), ec);
          return;
        }
        stream_events(socket, *label, request.version());
        return;
      }
      auto response = handle(request, path, target);
      response.keep_alive(request.keep_alive());
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  http::response<http::string_body> handle(const http::request<http::string_body>& request, const std::string& path,
                                           const std::string& target) {
    const unsigned version = request.version();
    // Comes before authorise() because this is the request that creates a session.
    if (path == "/__nivora/open" && request.method() == http::verb::get) {
      const auto label = query_param(target, "label");
      const auto given = query_param(target, "token");
      if (!given || !label || !equal_secret(*given, token) || !valid_label(*label)) {
        return plain(http::status::forbidden, "forbidden", version);
      }
      const std::string cookie = random_hex(24);
      {
        std::lock_guard lock(mutex);
        // Sessions for several labels can exist side by side, but a browser keeps one cookie of
        // this name for the host, so opening a second label in the same profile replaces the first
        // there.
        sessions[cookie] = *label;
      }
      // The redirect leads to an address without the token.
      http::response<http::string_body> response{http::status::found, version};
      response.set(http::field::location, page_of_label(*label));
      response.set(http::field::set_cookie, "nivora_session=" + cookie + "; HttpOnly; SameSite=Strict; Path=/");
      response.prepare_payload();
      return response;
    }
    const auto label = authorise(request);
    if (!label) return plain(http::status::forbidden, "forbidden", version);

    if (path == "/__nivora/invoke" && request.method() == http::verb::post) {
      // SameSite does not consider the port, so a page on another port of this address could still
      // send the cookie; the Origin check refuses it.
      if (!same_origin(request)) return plain(http::status::forbidden, "forbidden", version);
      return invoke(request, *label);
    }
    if (request.method() != http::verb::get) return plain(http::status::method_not_allowed, "method", version);
    if (path == "/__nivora/bridge.js") {
      http::response<http::string_body> response{http::status::ok, version};
      response.set(http::field::content_type, "text/javascript; charset=utf-8");
      response.set(http::field::cache_control, "no-store");
      // The script depends on the session's label, so one URL gives different text to different
      // windows; no-store keeps a browser from reusing it.
      response.body() = profile_init_script("desktop") + "\n" + page_bridge_script(BridgeTransport::http, *label);
      response.prepare_payload();
      return response;
    }
    auto asset = app.context().assets->resolve(path);
    if (!asset) return plain(http::status::not_found, asset.error(), version);
    http::response<http::string_body> response{http::status::ok, version};
    response.set(http::field::content_type, asset->content_type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // Only assets that come with a policy get the bridge script.
    if (asset->content_security_policy) {
      response.set("Content-Security-Policy", *asset->content_security_policy);
      const auto head = asset->body.find("<head>");
      const std::string tag = "<script src=\"/__nivora/bridge.js\"></script>";
      if (head == std::string::npos) {
        asset->body.insert(0, tag);
      } else {
        // 6 is the length of "<head>": the tag lands right behind it, so the bridge runs before
        // scripts further down the page.
        asset->body.insert(head + 6, tag);
      }
    }
    response.body() = std::move(asset->body);
    response.prepare_payload();
    return response;
  }

  http::response<http::string_body> invoke(const http::request<http::string_body>& request, const std::string& label) {
    // With exceptions off, malformed JSON yields a discarded value, which the object test below
    // rejects.
    const Json message = Json::parse(request.body(), nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      return plain(http::status::bad_request, "expected {\"cmd\": name, \"args\": {...}}", request.version());
    }
    // Shared with the reply callback, which may be copied and may outlive this call.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto future = done->get_future();
    auto once = std::make_shared<std::once_flag>();
    platform::PageCall call;
    call.window_label = label;
    call.origin = PageOrigin::app;
    call.name = message["cmd"].get<std::string>();
    call.args = message.contains("args") ? message["args"] : Json::object();
    call.reply = [done, once](CommandReply reply) {
      // A second set_value would throw, so replies after the first are ignored.
      std::call_once(*once, [&] { done->set_value(std::move(reply)); });
    };
    app.dispatch(std::move(call));
    // Blocks this connection's thread until the command replies; requests meant to run meanwhile
    // need another connection.
    const CommandReply reply = future.get();
    // The status is 200 whatever the command's outcome; that is told in the body.
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = reply_envelope(reply);
    response.prepare_payload();
    return response;
  }

  void stream_events(tcp::socket& socket, const std::string& label, unsigned version) {
    auto client = std::make_shared<EventClient>();
    client->label = label;
    {
      // Listed before the header goes out, so events raised meanwhile are queued and follow it.
      std::lock_guard lock(mutex);
      clients.push_back(client);
    }
    http::response<http::empty_body> head{http::status::ok, version};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-store");
    head.keep_alive(true);
    http::response_serializer<http::empty_body> serializer(head);
    beast::error_code ec;
    // Only the header is written, without a Content-Length, as the stream has no known end.
    http::write_header(socket, serializer, ec);
    // A comment line so the browser opens the stream at once.
    asio::write(socket, asio::buffer(std::string(":ok\n\n")), ec);
    while (!ec) {
      std::unique_lock lock(client->mutex);
      // The condition is tested before waiting, so events queued during the last write go out at
      // once.
      client->wake.wait_for(lock, std::chrono::seconds(15), [&] { return !client->queue.empty(); });
      std::string chunk;
      while (!client->queue.empty()) {
        // The blank line ends an event; all waiting events go out in one write.
        chunk += "data: " + client->queue.front() + "\n\n";
        client->queue.pop_front();
      }
      // Released before the write: broadcast() takes this mutex while holding the server's, so a
      // slow reader would otherwise stall every event.
      lock.unlock();
      // After 15 quiet seconds a comment line is sent, which also reveals a closed connection: the
      // failed write ends the loop and frees the client.
      if (chunk.empty()) chunk = ":keep-alive\n\n";
      asio::write(socket, asio::buffer(chunk), ec);
    }
  }
};

TestModeServer::TestModeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestModeServer::~TestModeServer() {
  // Wakes the blocked accept() before closing; closing alone does not interrupt it.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // The accept thread uses the Impl, so it has to end before the Impl is freed.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
}

std::expected<std::unique_ptr<TestModeServer>, std::string> TestModeServer::start(App& app, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(app);
  try {
    impl->token = random_hex(32);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl->acceptor.open(endpoint.protocol());
    base::set_close_on_exec(impl->acceptor.native_handle());  // no child may keep the port bound
    // Has to precede bind; it lets a restart take a port on which old connections still linger.
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    // With port 0 the system picks one, so the real number is read back for the Origin check and
    // the connection file.
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("test mode server: ") + e.what());
  }
  // Stays valid after the move below, which passes on ownership and leaves the object in place.
  Impl* raw = impl.get();
  app.add_event_sink([raw](const std::optional<std::string>& label, std::string_view event, const Json& payload) {
    raw->broadcast(label, event, payload);
  });
  // Started last, once token, port and listening socket are ready.
  raw->accept_thread = tools::spawn_named_thread("e2e-server", [raw] { raw->accept_loop(); });
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TestModeServer>(new TestModeServer(std::move(impl)));
}

std::uint16_t TestModeServer::port() const {
  return impl_->port;
}
const std::string& TestModeServer::token() const {
  return impl_->token;
}

std::expected<void, std::string> TestModeServer::write_connection_file(const std::filesystem::path& path) const {
  const Json content = {{"pid", static_cast<long>(getpid())}, {"port", impl_->port}, {"token", impl_->token}};
  // The token is the channel's key: the file is the user's own from its first byte.
  if (auto written = base::write_file_durably(path, content.dump() + "\n"); !written) {
    return std::unexpected("cannot write " + path.string() + ": " + written.error().message());
  }
  return {};
}

}  // namespace nivora
