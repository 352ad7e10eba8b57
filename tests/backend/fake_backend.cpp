// The fake backend's server: Boost.Beast request parsing, one thread per connection, raw replies
// so that tests can drop or stall a reply at any point.
#include "tests/backend/fake_backend.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace nivora::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The asked name is lowered because serve() stores header names in lower case, so "Authorization"
// and "authorization" find the same entry.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Parsing runs with exceptions turned off, so a bad body comes back as a discarded value and is
// turned into null here; a handler can test the result without a try block.
Json FakeRequest::json() const {
  auto parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

// The scheme is matched exactly, capital B and one space, and the 7 characters of "Bearer " are
// cut off: "Bearer abc" gives "abc", "bearer abc" gives nothing, and "Bearer " alone gives an
// empty token, not nullopt.
std::optional<std::string> FakeRequest::bearer() const {
  auto value = header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

FakeResponse FakeResponse::json(int status, const Json& body) {
  FakeResponse response;
  response.status = status;
  // The request log holds uploaded bytes too: text that is not UTF-8 is replaced, not refused.
  response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

FakeResponse FakeResponse::error(int status, std::string_view code, std::string_view message) {
  Json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return json(status, body);
}

namespace {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
};

std::string head_of(const FakeResponse& response, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(response.status))) + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  if (response.declare_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// Two locks split the state: mutex guards routes, scripted and log, while workers_mutex guards
// open_sockets, workers and stopping. No function here holds both at once, which rules out a
// lock-order deadlock; keep it that way.
struct FakeBackend::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::vector<Route> routes;
  // Keyed by the exact method and path, with no prefix matching; each queue is used up from the
  // front.
  std::map<std::pair<std::string, std::string>, std::deque<FakeResponse>> scripted;
  std::vector<FakeRequest> log;

  std::mutex workers_mutex;
  std::condition_variable workers_changed;
  std::set<int> open_sockets;
  int workers = 0;
  // Set by stop() under workers_mutex and never cleared, so a stopped server cannot be started
  // again.
  bool stopping = false;

  // Waits out a scripted delay; false when the server stops first.
  bool pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return true;
    std::unique_lock lock(workers_mutex);
    // wait_for returns the predicate's value: true means the server is stopping, false means the
    // full delay passed, hence the negation.
    return !workers_changed.wait_for(lock, delay, [this] { return stopping; });
  }

  // A reply is chosen in this order: a queued scripted reply, the built-in request log, an exact
  // route, the longest matching prefix route, then 404.
  FakeResponse dispatch(const FakeRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Logged before a reply is chosen, so requests answered by a script, dropped, or met with a
      // 404 are counted as well.
      log.push_back(request);
      auto queued = scripted.find({request.method, request.path});
      if (queued != scripted.end() && !queued->second.empty()) {
        FakeResponse response = std::move(queued->second.front());
        queued->second.pop_front();
        return response;
      }
      // An exact match ends the search at once, while prefix matches compete by length: for
      // "/a/b/c" the route "/a/b/" (5 characters) beats "/a/" (3), whatever order they were added
      // in.
      const Route* best = nullptr;
      for (const auto& route : routes) {
        if (route.method != request.method) continue;
        if (!route.prefix && route.path == request.path) {
          best = &route;
          break;
        }
        if (route.prefix && request.path.starts_with(route.path) &&
            (best == nullptr || route.path.size() > best->path.size())) {
          best = &route;
        }
      }
      // The handler is copied out because best points into routes, which another thread may change
      // once the lock is gone. Running the copy unlocked also lets a handler call route(),
      // script() or requests() on this server without deadlocking, and lets one handler block
      // without stalling other connections.
      if (best != nullptr) handler = best->handler;
    }
    // Checked outside the block above because log_json() takes the same non-recursive mutex. It
    // also comes before the handler, so a route for this path has no effect, though a scripted
    // reply does.
    if (request.method == "GET" && request.path == "/__fake/requests") return FakeResponse::json(200, log_json());
    if (!handler) return FakeResponse::error(404, "not_found", "Нет такого пути: " + request.path);
    return handler(request);
  }

  Json log_json() const {
    std::lock_guard lock(mutex);
    Json out = Json::array();
    for (const auto& request : log) {
      Json entry;
      entry["method"] = request.method;
      entry["path"] = request.path;
      entry["query"] = request.query;
      entry["headers"] = request.headers;
      entry["body"] = request.body;
      out.push_back(std::move(entry));
    }
    return out;
  }

  // 64 MiB, or 67,108,864 bytes. A larger request makes the read in serve() fail, and the
  // connection closes without a reply.
  static constexpr std::uint64_t kBodyLimit = 64ULL << 20;

  // Handles requests one after another on a plain socket or a TLS stream. Each return ends the
  // connection, since the caller then destroys the stream.
  template <class Stream>
  void serve(Stream& stream) {
    // Lives outside the loop because a read may take in the first bytes of the next request; a
    // fresh buffer per request would lose them.
    beast::flat_buffer buffer;
    for (;;) {
      // The real backend takes the largest bodies the application sends: a vision request carries up to
      // 2 MiB of picture as Base64 (about 2.8 MB) and a transfer up to 50 MiB. Beast's parser would drop
      // any request body above 1 MiB.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> parsed = parser.release();
      FakeRequest request;
      request.method = std::string(parsed.method_string());
      request.target = std::string(parsed.target());
      // The target "/x?a=1" splits into path "/x" and query "a=1"; without a question mark
      // substr(0, npos) takes it whole. Nothing is percent-decoded, so routes are compared with
      // the path as sent.
      const auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      for (const auto& field : parsed) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header is repeated, the last value replaces the earlier ones.
        request.headers[name] = std::string(field.value());
      }
      request.body = parsed.body();
      FakeResponse response = dispatch(request);
      // A body without a declared length ends with the connection.
      const bool keep_alive = parsed.keep_alive() && response.declare_length;
      // The delay runs before the drop is looked at, so a reply can stall first and then close
      // without a status line.
      if (!pause(response.delay)) return;
      if (response.drop == FakeResponse::Drop::before_reply) return;
      const std::string head = head_of(response, keep_alive);
      asio::write(stream, asio::buffer(head), ec);
      if (ec) return;
      if (!pause(response.body_delay)) return;
      if (response.drop == FakeResponse::Drop::mid_body) {
        // Half is rounded down: a 5-byte body sends 2 bytes. With a declared length the head has
        // already promised all 5, so the client can tell that the body was cut short.
        asio::write(stream, asio::buffer(response.body.data(), response.body.size() / 2), ec);
        return;
      }
      std::size_t sent = 0;
      for (const std::size_t piece : response.pieces) {
        // Clamped to what is left, so sizes that add up to more than the body are harmless. A
        // 10-byte body with pieces 4 and 3 goes out as 4, 3 and a final 3; with pieces 8 and 8 it
        // goes out as 8, 2 and a final empty write.
        const std::size_t size = std::min(piece, response.body.size() - sent);
        asio::write(stream, asio::buffer(response.body.data() + sent, size), ec);
        if (ec) return;
        sent += size;
        if (!pause(response.body_delay)) return;
      }
      // Sends what the pieces left over, which is the whole body when no pieces are set.
      asio::write(stream, asio::buffer(response.body.data() + sent, response.body.size() - sent), ec);
      if (ec || !keep_alive) return;
    }
  }

  void run_connection(std::unique_ptr<tcp::socket> accepted) {
    {
      // Every socket object, moved-from ones included, dies inside this block: the server (and its
      // io_context) may be gone as soon as the worker count below drops.
      const std::unique_ptr<tcp::socket> holder = std::move(accepted);
      tcp::socket& socket = *holder;
      // Read now because the TLS branch moves the socket away, after which this object no longer
      // holds the descriptor.
      const int fd = socket.native_handle();
      // Forgotten before the socket closes, so that stop() never shuts down a reused descriptor.
      auto forget = [&] {
        std::lock_guard lock(workers_mutex);
        open_sockets.erase(fd);
      };
      if (ssl) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake skips serving but still runs the cleanup below, so the descriptor and
        // the worker count stay right.
        if (!ec) serve(stream);
        forget();
      } else {
        serve(socket);
        forget();
      }
    }
    // Must stay the last step: once workers reaches 0, stop() may return and the owner may destroy
    // this object.
    std::lock_guard lock(workers_mutex);
    --workers;
    workers_changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Taken only after the blocking accept, so stop() can get the lock meanwhile, and held to
      // the end of the pass. The new worker needs the same lock to forget its socket and lower the
      // count, so it cannot do either before the insert and the increment below.
      std::lock_guard lock(workers_mutex);
      if (stopping) return;
      if (ec) continue;
      // The head and the body go out as separate writes: without this the body waits for the
      // client's delayed acknowledgement of the head (some 40 ms per reply on a kept-alive connection).
      socket.set_option(tcp::no_delay(true), ec);
      const int fd = socket.native_handle();
      auto owned = std::make_unique<tcp::socket>(std::move(socket));
      try {
        // The thread receives a raw pointer and takes ownership as it starts; `owned` lets go only
        // once the thread exists. If creating the thread throws, `owned` is still the one owner.
        std::thread([this, raw = owned.get()] { run_connection(std::unique_ptr<tcp::socket>(raw)); }).detach();
      } catch (const std::system_error&) {
        continue;  // no thread: the connection closes with `owned`
      }
      owned.release();
      open_sockets.insert(fd);
      ++workers;
    }
  }
};

FakeBackend::FakeBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeBackend::~FakeBackend() {
  stop();
}

// Every failure returns before the accept thread is started, so the half-built Impl can simply be
// destroyed. Port 0 lets the system pick a free port, which is read back after the bind.
std::expected<std::unique_ptr<FakeBackend>, std::string> FakeBackend::start(std::optional<Tls> tls) {
  auto impl = std::make_unique<Impl>();
  if (tls) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl->ssl->use_certificate_chain_file(tls->certificate_chain.string(), ec);
    if (!ec) impl->ssl->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS setup failed: " + ec.message());
  }
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // The thread keeps a plain pointer to Impl. That stays valid when the unique_ptr moves into the
  // FakeBackend, because the object itself does not move.
  impl->accept_thread = std::thread([raw = impl.get()] { raw->accept_loop(); });
  return std::unique_ptr<FakeBackend>(new FakeBackend(std::move(impl)));
}

std::uint16_t FakeBackend::port() const {
  return impl_->port;
}

std::string FakeBackend::base_url() const {
  // With TLS the host has to be "localhost", the only name in the certificate from
  // make_test_certificates().
  return (impl_->ssl ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::string FakeBackend::url(std::string_view path) const {
  return base_url() + std::string(path);
}

void FakeBackend::route(std::string method, std::string path, Handler handler) {
  const bool prefix = path.ends_with("/*");
  if (prefix) path.pop_back();
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->routes,
                [&](const Route& r) { return r.method == method && r.path == path && r.prefix == prefix; });
  impl_->routes.push_back(Route{std::move(method), std::move(path), prefix, std::move(handler)});
}

void FakeBackend::script(std::string method, std::string path, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[{std::move(method), std::move(path)}].push_back(std::move(response));
}

std::vector<FakeRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// The path is compared without its query, so a request for "/x?a=1" counts towards "/x".
std::size_t FakeBackend::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) {
    return r.method == method && r.path == path;
  }));
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Sets the flag, wakes everything that waits, ends the accept thread, then waits for the workers.
// It must not be called from a route handler: that handler's own worker would never finish, and
// the wait for 0 would not end. A handler that blocks holds it up in the same way.
void FakeBackend::stop() {
  {
    std::lock_guard lock(impl_->workers_mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->workers_changed.notify_all();
    // Shutting a socket down wakes the worker blocked on it; the worker closes it.
    for (const int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // A blocking accept only returns for a connection: make one.
  {
    beast::error_code ec;
    tcp::socket waker(impl_->io);
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // Joined before the acceptor is closed, since that thread uses it. After the join no new worker
  // can appear, so the count can only fall.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::unique_lock lock(impl_->workers_mutex);
  impl_->workers_changed.wait(lock, [this] { return impl_->workers == 0; });
}

int run_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  // posix_spawnp finds the end of the arguments by this null pointer. The other pointers refer to
  // the strings in args, which must stay unchanged until the call.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of 3 returns 3; a program killed by a signal has no exit code and returns -2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

namespace {

std::expected<void, std::string> run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  // Passed as a copy, because args[1], the subcommand such as "req", is still needed for the error
  // text.
  const int code = run_quiet(args);
  if (code == -1) return std::unexpected(std::string("cannot run openssl"));
  if (code != 0) return std::unexpected("openssl " + args[1] + " failed");
  return {};
}

}  // namespace

// Writes its files into the given folder, which must already exist, as nothing here creates it.
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder) {
  TestCertificates made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_key = (folder / "ca.key").string();
  const auto csr = (folder / "server.csr").string();
  const auto extensions = folder / "server.ext";
  {
    // The enclosing block closes the stream, so the text is on disk before openssl reads the file.
    std::ofstream out(extensions);
    out << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  // The order matters: the first step makes the CA key and certificate, the second the server key
  // and signing request, and the third needs the files of both. "-nodes" leaves the keys
  // unencrypted, so neither openssl nor the server asks for a passphrase.
  const std::vector<std::vector<std::string>> steps{
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out",
       made.ca_certificate.string(), "-days", "2", "-subj", "/CN=NIVORA Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       made.server_key.string(), "-out", csr, "-subj", "/CN=localhost"},
      {"x509", "-req", "-in", csr, "-CA", made.ca_certificate.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
       made.server_certificate.string(), "-days", "2", "-extfile", extensions.string()},
  };
  // Stops at the first failing step; files made by earlier steps stay in the folder.
  for (const auto& step : steps) {
    if (auto ran = run_openssl(step); !ran) return std::unexpected(ran.error());
  }
  return made;
}

}  // namespace nivora::fake
