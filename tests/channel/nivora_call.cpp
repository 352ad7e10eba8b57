// Sends one command to an app running in test mode, as the main window, and prints the JSON reply: a
// client of the test channel that starts in a millisecond, so that a script or a benchmark timing a
// command through it times the command.
//
// Usage: nivora-call <conn-file> <command> ['<json args>']
// Prints the reply's value on success (exit 0; a command without a result prints null) or its error on
// failure (exit 1); exit 2 on bad usage or when the app cannot be reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// As long as the channel's own scripted callers wait for one command.
constexpr int kTimeoutSeconds = 30;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "nivora-call: %s\n", message.c_str());
  std::exit(2);
}

struct Conn {
  int port = 0;
  std::string token;
};

Conn read_conn(const char* file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + file + ": " + std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json conn = Json::parse(text, nullptr, false);
  if (!conn.is_object() || !conn.contains("port") || !conn["port"].is_number_integer() || !conn.contains("token") ||
      !conn["token"].is_string()) {
    fail(std::string(file) + " is no connection file of the app");
  }
  return {conn["port"].get<int>(), conn["token"].get<std::string>()};
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One POST of `body` to the channel's invoke path; the whole response (the channel closes the
// connection after it, as asked).
std::string post(const Conn& conn, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  timeval limit{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(conn.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (conn.port <= 0 || conn.port > 65535 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot reach the app on port " + std::to_string(conn.port) + ": " + std::strerror(errno));
  }
  const std::string request =
      "POST /__nivora/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(conn.port) + "\r\nAuthorization: Bearer " +
      conn.token +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  if (!send_all(fd, request)) fail(std::string("sending the command: ") + std::strerror(errno));
  std::string response;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      fail(errno == EAGAIN || errno == EWOULDBLOCK ? "no reply within " + std::to_string(kTimeoutSeconds) + " s"
                                                   : std::string("reading the reply: ") + std::strerror(errno));
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

// The status and the body of an HTTP/1.1 response whose body runs to its Content-Length.
std::optional<std::pair<int, std::string>> parse_response(const std::string& response) {
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos || !response.starts_with("HTTP/1.")) return std::nullopt;
  const auto space = response.find(' ');
  if (space == std::string::npos || space > head_end) return std::nullopt;
  const int status = std::atoi(response.c_str() + space + 1);
  std::string body = response.substr(head_end + 4);
  std::string head = response.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    const auto length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    if (body.size() < length) return std::nullopt;  // the connection closed early
    body.resize(length);
  }
  return std::pair{status, std::move(body)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: nivora-call <conn-file> <command> ['<json args>']\n");
    return 2;
  }
  const std::string command = argv[2];
  Json args = Json::parse(argc == 4 ? argv[3] : "{}", nullptr, false);
  if (args.is_discarded()) fail("the arguments are not JSON");
  if (!args.is_object()) fail("the arguments must be a JSON object");

  const Conn conn = read_conn(argv[1]);
  const std::string request = Json{{"cmd", command}, {"args", std::move(args)}}.dump();
  const auto response = parse_response(post(conn, request));
  if (!response) fail("invoke " + command + ": the reply is no HTTP response");
  if (response->first != 200)
    fail("invoke " + command + ": HTTP " + std::to_string(response->first) + ": " + response->second);
  // The channel writes its answer as {"ok":true,"value":V} or {"ok":false,"error":E}: V or E is printed as
  // it came, with no parse of a long reply (a list of 20,000 chats) and no writing of it again.
  const std::string_view body = response->second;
  constexpr std::pair<std::string_view, int> kAnswers[] = {{R"({"ok":true,"value":)", 0},
                                                           {R"({"ok":false,"error":)", 1}};
  for (const auto& [prefix, code] : kAnswers) {
    if (body.size() > prefix.size() && body.starts_with(prefix) && body.ends_with('}')) {
      const auto shown = body.substr(prefix.size(), body.size() - prefix.size() - 1);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fputc('\n', stdout);
      return code;
    }
  }
  const Json reply = Json::parse(response->second, nullptr, false);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
    fail("invoke " + command + ": the reply is no channel answer: " + response->second);
  }
  const bool ok = reply["ok"].get<bool>();
  const char* key = ok ? "value" : "error";
  const Json& shown = reply.contains(key) ? reply[key] : Json(nullptr);
  std::printf("%s\n", shown.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  return ok ? 0 : 1;
}
