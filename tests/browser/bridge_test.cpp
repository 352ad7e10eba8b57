// The bridge over a real socket: who may connect, hello and replies by id, time limits, a host that goes
// away, a second host; and native-host itself carrying the bridge between a browser's framing and it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "src/browser/bridge.hpp"
#include "src/browser/bridge_channel.hpp"
#include "src/native_host/messaging.hpp"
#include "tests/core_services/trace_log.hpp"

namespace nivora::browser {
namespace {

namespace fs = std::filesystem;

fs::path self_program() {
  return fs::read_symlink("/proc/self/exe");
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    socket = *bridge_socket_path();
  }
  void TearDown() override {
    bridge.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The bridge lets in processes running `program` (this test program by default).
  void start(fs::path program = self_program()) {
    bridge = std::make_unique<BridgeState>();
    bridge->start(BridgeOptions{socket, std::move(program)});
  }
  int connect_host() {
    auto fd = connect_bridge_socket(socket);
    EXPECT_TRUE(fd.has_value()) << fd.error();
    return fd.value_or(-1);
  }
  // Waits until the bridge sees (or no longer sees) a connection.
  bool connected_within(bool wanted, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (bridge->connected() == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return bridge->connected() == wanted;
  }
  static std::string read_line(int fd) {
    LineReader reader(fd);
    auto line = reader.next();
    return line && *line ? **line : std::string();
  }
  static void send(int fd, const std::string& text) { ASSERT_TRUE(send_all(fd, text)); }

  fs::path root;
  fs::path socket;
  std::unique_ptr<BridgeState> bridge;
};

TEST_F(BridgeTest, TheSocketIsThisUsersAlone) {
  start();
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(bridge->channel(), socket.string());
}

TEST_F(BridgeTest, WithoutAHostARequestFailsAtOnce) {
  start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge->request("list_tabs", Json::object(), std::chrono::seconds(3)).error(), kBridgeNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(BridgeTest, RequestsAndRepliesMeetByIdAndTheHelloIsKept) {
  start();
  const int host = connect_host();
  ASSERT_TRUE(connected_within(true));
  EXPECT_EQ(bridge->hello(), std::nullopt);
  // A hello with an id is a hello, not a reply; lines with CR LF are read; garbage is ignored.
  send(host, "{\"event\":\"hello\",\"browser\":\"chromium\",\"id\":1}\r\n\nnot json\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bridge->hello() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(bridge->hello().has_value());
  EXPECT_EQ((*bridge->hello())["browser"], "chromium");

  struct Case {
    std::string reply;  // with ID for the request's id
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"id":ID,"ok":true,"data":{"tabs":[]}})", R"({"tabs":[]})"},
      {R"({"id":ID,"ok":true})", "{}"},
      {R"({"id":ID,"ok":1,"data":5})", "error: Расширение вернуло ошибку без описания"},
      {R"({"id":ID,"ok":"true"})", "error: Расширение вернуло ошибку без описания"},
      {R"({"id":ID,"ok":false,"error":""})", "error: "},
      {R"({"id":ID,"ok":false,"error":"Вкладка закрыта"})", "error: Вкладка закрыта"},
  };
  std::uint64_t expected_id = 0;
  for (const auto& c : cases) {
    auto pending = std::async(std::launch::async,
                              [&] { return bridge->request("list_tabs", Json::object(), std::chrono::seconds(5)); });
    const Json request = Json::parse(read_line(host));
    EXPECT_EQ(request["action"], "list_tabs");
    EXPECT_EQ(request["args"], Json::object());
    // Ids go 1, 2, 3, … within a run.
    EXPECT_EQ(request["id"].get<std::uint64_t>(), ++expected_id);
    std::string reply = c.reply;
    reply.replace(reply.find("ID"), 2, std::to_string(request["id"].get<std::uint64_t>()));
    send(host, reply + "\n");
    auto outcome = pending.get();
    EXPECT_EQ(outcome ? outcome->dump() : "error: " + outcome.error(), c.outcome) << c.reply;
  }
  ::close(host);
}

TEST_F(BridgeTest, ALateReplyIsDroppedAfterTheTimeLimit) {
  start();
  const int host = connect_host();
  ASSERT_TRUE(connected_within(true));
  const auto unanswered = bridge->request("list_tabs", Json::object(), std::chrono::seconds(1));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "Браузер не ответил за 1 секунд");
  EXPECT_EQ(unanswered.error().kind(), base::FailureKind::timeout);
  const Json late = Json::parse(read_line(host));
  send(host, R"({"id":)" + late["id"].dump() + R"(,"ok":true,"data":1})" + "\n");
  // The next request is answered by its own reply, not the late one.
  auto pending = std::async(std::launch::async,
                            [&] { return bridge->request("list_tabs", Json::object(), std::chrono::seconds(5)); });
  const Json request = Json::parse(read_line(host));
  send(host, R"({"id":)" + request["id"].dump() + R"(,"ok":true,"data":2})" + "\n");
  EXPECT_EQ(*pending.get(), 2);
  ::close(host);
}

TEST_F(BridgeTest, AHostThatGoesAwayEndsEveryWaitingRequestAtOnce) {
  start();
  const int host = connect_host();
  ASSERT_TRUE(connected_within(true));
  auto first =
      std::async(std::launch::async, [&] { return bridge->request("wait", Json::object(), std::chrono::seconds(60)); });
  auto second = std::async(std::launch::async,
                           [&] { return bridge->request("click", Json::object(), std::chrono::seconds(45)); });
  // Both requests have reached the host before it goes.
  LineReader reader(host);
  ASSERT_TRUE(reader.next().has_value());
  ASSERT_TRUE(reader.next().has_value());
  // Ended by the host's going, not by their own limits, which would answer that the browser did not
  // answer in time.
  ::close(host);
  EXPECT_EQ(first.get().error(), kBridgeBroken);
  EXPECT_EQ(second.get().error(), kBridgeBroken);
  EXPECT_TRUE(connected_within(false));
}

TEST_F(BridgeTest, ASecondHostIsRefusedWhileTheFirstIsThere) {
  start();
  const int first = connect_host();
  ASSERT_TRUE(connected_within(true));
  const int second = connect_host();
  // The second connection is closed by the bridge: its read ends.
  char byte;
  EXPECT_EQ(::read(second, &byte, 1), 0);
  ::close(second);
  // Requests still reach the first.
  auto pending = std::async(std::launch::async,
                            [&] { return bridge->request("list_tabs", Json::object(), std::chrono::seconds(5)); });
  const Json request = Json::parse(read_line(first));
  send(first, R"({"id":)" + request["id"].dump() + R"(,"ok":true,"data":"first"})" + "\n");
  EXPECT_EQ(*pending.get(), "first");
  // Once the first has gone, another host may take its place.
  ::close(first);
  ASSERT_TRUE(connected_within(false));
  const int third = connect_host();
  EXPECT_TRUE(connected_within(true));
  ::close(third);
}

// How many lines of the trace so far hold `text`.
std::size_t trace_lines_with(const std::string& text) {
  std::ifstream in(test::trace_log_file());
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(BridgeTest, ASecondHostThatKeepsTryingIsTracedOnceWhileTheFirstStays) {
  start();
  const std::string refused = "второй хост отклонён";
  const std::size_t before = trace_lines_with(refused);
  const int first = connect_host();
  ASSERT_TRUE(connected_within(true));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int second = connect_host();
    char byte;
    EXPECT_EQ(::read(second, &byte, 1), 0);
    ::close(second);
  }
  EXPECT_EQ(trace_lines_with(refused), before + 1);
  // A new first host: a second one is told of again.
  ::close(first);
  ASSERT_TRUE(connected_within(false));
  const int next = connect_host();
  ASSERT_TRUE(connected_within(true));
  const int second = connect_host();
  char byte;
  EXPECT_EQ(::read(second, &byte, 1), 0);
  ::close(second);
  EXPECT_EQ(trace_lines_with(refused), before + 2);
  ::close(next);
}

TEST(NativeHostWait, ARefusedHostWaitsLongerEachTimeUpToAMinuteAndASecondOnceItWasHeard) {
  using std::chrono::seconds;
  std::vector<long> waits;
  auto wait = seconds(1);
  for (int i = 0; i < 8; ++i) waits.push_back((wait = native_host::next_connect_wait(wait, false)).count());
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(native_host::next_connect_wait(seconds(60), true), seconds(1));
}

TEST_F(BridgeTest, OnlyOurNativeHostMayConnect) {
  start("/bin/true");
  const int stranger = connect_host();
  char byte;
  EXPECT_EQ(::read(stranger, &byte, 1), 0);
  EXPECT_FALSE(bridge->connected());
  ::close(stranger);
}

TEST_F(BridgeTest, AProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  start();
  // Another user cannot even enter the folder; with the folder opened for the test, the peer check refuses it.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto fd = connect_bridge_socket(socket);
    if (!fd) ::_exit(4);
    char byte;
    ::_exit(::read(*fd, &byte, 1) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(bridge->connected());
}

TEST_F(BridgeTest, ASecondApplicationCannotTakeTheSocketOfARunningOne) {
  start();
  BridgeState other;
  other.start(BridgeOptions{socket, self_program()});
  EXPECT_EQ(other.channel(), std::nullopt);
  EXPECT_EQ(bridge->channel(), socket.string());
  // A socket left by a run that ended is taken over.
  bridge.reset();
  BridgeState next;
  next.start(BridgeOptions{socket, self_program()});
  EXPECT_EQ(next.channel(), socket.string());
}

// native-host between a browser's framing (its standard streams) and the bridge.
class NativeHostTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    host = fs::path(NIVORA_BINARY_DIR) / "native-host";
    ASSERT_TRUE(fs::exists(host)) << host;
    start(host);
    int to_host[2];
    int from_host[2];
    ASSERT_EQ(::pipe(to_host), 0);
    ASSERT_EQ(::pipe(from_host), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to_host[0], 0);
      ::dup2(from_host[1], 1);
      ::close(to_host[1]);
      ::close(from_host[0]);
      ::execl(host.c_str(), host.c_str(), "chrome-extension://ehibadehkkifoeilahmnlahbckcfphfl/", nullptr);
      ::_exit(127);
    }
    ::close(to_host[0]);
    ::close(from_host[1]);
    browser_out = to_host[1];
    browser_in = from_host[0];
  }
  void TearDown() override {
    if (browser_out >= 0) ::close(browser_out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(browser_in);
    BridgeTest::TearDown();
  }

  fs::path host;
  pid_t pid = -1;
  int browser_out = -1;  // what the browser writes to the host
  int browser_in = -1;   // what the host writes to the browser
};

TEST_F(NativeHostTest, CarriesTheHelloTheRequestsAndTheReplies) {
  ASSERT_TRUE(native_host::write_browser_message(browser_out, R"({"event": "hello", "browser": "chromium"})"));
  ASSERT_TRUE(connected_within(true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bridge->hello() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(bridge->hello().has_value());
  auto pending = std::async(std::launch::async, [&] {
    return bridge->request("get_page", Json{{"tab_id", 3}}, std::chrono::seconds(5));
  });
  const auto request = native_host::read_browser_message(browser_in);
  ASSERT_TRUE(request.has_value());
  const Json asked = Json::parse(*request);
  EXPECT_EQ(asked["action"], "get_page");
  EXPECT_EQ(asked["args"]["tab_id"], 3);
  ASSERT_TRUE(native_host::write_browser_message(
      browser_out, R"({"id": )" + asked["id"].dump() + R"(, "ok": true, "data": {"title": "Т"}})"));
  EXPECT_EQ((*pending.get())["title"], "Т");
}

TEST_F(NativeHostTest, AHostThatDiesMidRequestEndsItWithinItsLimit) {
  ASSERT_TRUE(native_host::write_browser_message(browser_out, R"({"event":"hello","browser":"chromium"})"));
  ASSERT_TRUE(connected_within(true));
  auto pending = std::async(std::launch::async,
                            [&] { return bridge->request("click", Json::object(), std::chrono::seconds(45)); });
  ASSERT_TRUE(native_host::read_browser_message(browser_in).has_value());
  // Ended by the host's death, not by the request's own limit (that answer names the time).
  ::kill(pid, SIGKILL);
  EXPECT_EQ(pending.get().error(), kBridgeBroken);
}

TEST_F(NativeHostTest, TheHostEndsWhenTheBrowserClosesItsInput) {
  ASSERT_TRUE(connected_within(true));
  ::close(browser_out);
  browser_out = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(connected_within(false));
}

}  // namespace
}  // namespace nivora::browser
