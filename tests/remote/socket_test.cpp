// The signal socket against the fake backend's loopback WebSocket server, with durations in
// milliseconds: connect, signals, pings both ways, renewal, reconnect with back-off, stops and restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "src/remote/socket.hpp"
#include "tests/backend/fake_websocket.hpp"

namespace nivora::remote {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Checks how a backend base becomes a socket address, then runs a real RemoteSocketState against a
// local server. The fixture hands the socket its token, device and timings through hooks, and the
// same hooks record each emitted event and each back-off wait. These callbacks may arrive while
// the test thread is polling, so events and waits share one mutex, and tests poll for conditions
// after start(). Set base, device and signed_in before starting the socket, since the hooks read
// them without the lock.
TEST(SocketUrl, FromTheBackendBase) {
  struct Case {
    std::string base;
    std::string host;
    std::string port;
    std::string target;
    bool tls;
  };
  // Trailing slashes go before the fixed path is added, so "///" still gives "/remote/v1/ws",
  // while a path in the base is kept in front of it. Without a port, https gives 443.
  const Case cases[] = {
      {"https://api.nivora.app", "api.nivora.app", "443", "/remote/v1/ws", true},
      {"https://api.nivora.app///", "api.nivora.app", "443", "/remote/v1/ws", true},
      {"https://api.nivora.app:8443/base/", "api.nivora.app", "8443", "/base/remote/v1/ws", true},
      {"http://127.0.0.1:9000", "127.0.0.1", "9000", "/remote/v1/ws", false},
  };
  for (const auto& c : cases) {
    auto url = socket_url(c.base, true);
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->tls, c.tls);
  }
  EXPECT_EQ(socket_url("HTTPS://api.nivora.app", true).error().message, "Адрес бэкенда без схемы");
  EXPECT_EQ(socket_url("ftp://x", true).error().code, "bad_request");
  // The token never goes in the clear: plain ws only to this machine, and only under the test seam.
  EXPECT_FALSE(socket_url("http://api.nivora.app", true).has_value());
  EXPECT_FALSE(socket_url("http://127.0.0.1:9000", false).has_value());
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeWebSocketServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }
  // The hooks capture this, so the socket's tasks must end before the fixture is destroyed. stop()
  // is followed by a poll of running(), bounded at 500 steps of 10 ms, and the server goes down
  // last.
  void TearDown() override {
    if (socket) socket->stop();
    for (int i = 0; socket && socket->running() > 0 && i < 500; ++i) std::this_thread::sleep_for(10ms);
    server->stop();
  }

  SocketHooks hooks(SocketTiming timing = fast()) {
    SocketHooks h;
    h.access_token = [this]() -> std::expected<std::string, backend::BackendError> {
      // Signing out makes an attempt fail at the token, before the server sees a connection.
      if (!signed_in)
        return std::unexpected(backend::BackendError{"unauthorized", "Требуется вход в аккаунт", 0, std::nullopt});
      return std::string("token-1");
    };
    h.base_url = [this] { return base; };
    h.device_id = [this] { return device; };
    h.app_version = [] { return std::string("1.6.7"); };
    h.locale = [] { return std::string("ru"); };
    h.emit = [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(event) + " " + payload.dump());
    };
    h.allow_loopback_ws = true;
    h.timing = timing;
    // Records the length of each wait in milliseconds, so the back-off can be checked without
    // measuring time.
    h.on_wait = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      waits.push_back(d.count());
    };
    return h;
  }

  // Pings and renewals an hour apart stay out of tests that do not shorten them.
  static SocketTiming fast() {
    SocketTiming t;
    t.first_backoff = 20ms;
    t.max_backoff = 240ms;
    t.ping = 1h;
    t.renewal = 1h;
    t.connect_timeout = 5s;
    return t;
  }

  void start(SocketTiming timing = fast()) {
    socket = std::make_shared<RemoteSocketState>(hooks(timing));
    socket->start();
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Counts exact matches in a locked copy. Don't call it while holding mutex: seen() locks it, and
  // std::mutex is not recursive.
  int count(const std::string& event) {
    const auto all = seen();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }
  // Polls up to 1000 times, 5 ms apart, so it gives up after about five seconds. The condition
  // runs without the lock and must take mutex itself when it reads waits.
  template <class Condition>
  bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  std::unique_ptr<fake::FakeWebSocketServer> server;
  std::string base;
  std::string device = "device-1";
  bool signed_in = true;
  std::shared_ptr<RemoteSocketState> socket;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<long> waits;
};

TEST_F(SocketTest, ConnectsWithTheAccountsHeadersAndTurnsTextsIntoSignals) {
  base = server->base_url() + "/";
  start();
  ASSERT_TRUE(eventually([&] { return count(R"(remote://signal {"reason":"connected"})") == 1; }));
  EXPECT_EQ(seen().front(), R"(remote://socket {"connected":true})");
  const auto headers = server->last_headers();
  EXPECT_EQ(headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(headers.at("x-device-id"), "device-1");
  EXPECT_EQ(headers.at("x-app-version"), "1.6.7");
  EXPECT_EQ(headers.at("x-nivora-locale"), "ru");
  EXPECT_EQ(server->last_target(), "/remote/v1/ws");
  server->send_text("one");
  server->send_text("");
  server->send_binary("bytes");
  server->send_text("three");
  // Three of the four messages are texts, the empty one included, and each gives a signal; the
  // binary one is not expected to.
  ASSERT_TRUE(eventually([&] { return count(R"(remote://signal {"reason":"inbox"})") == 3; }));
  // The backend's ping is answered with the same payload.
  server->ping("abc");
  ASSERT_TRUE(eventually([&] { return !server->pongs().empty(); }));
  EXPECT_EQ(server->pongs().front(), "abc");
}

TEST_F(SocketTest, PingsOnItsOwnAndRenewsWithoutWaiting) {
  base = server->base_url();
  SocketTiming timing = fast();
  // Several 30 ms pings fit into the 400 ms before renewal, so one run can show both.
  timing.ping = 30ms;
  timing.renewal = 400ms;
  start(timing);
  ASSERT_TRUE(eventually([&] { return server->pings() >= 2; }));
  ASSERT_TRUE(eventually([&] { return server->accepted() >= 2; })) << "the connection was not renewed";
  EXPECT_TRUE(waits.empty()) << "a renewal waits for nothing";
}

TEST_F(SocketTest, AClosedConnectionIsOpenedAgainAfterTheBackOff) {
  base = server->base_url();
  start();
  ASSERT_TRUE(eventually([&] { return server->accepted() == 1 && server->open() == 1; }));
  server->close_all();
  ASSERT_TRUE(eventually([&] { return server->accepted() == 2; }));
  EXPECT_EQ(count(R"(remote://socket {"connected":false})"), 1);
  EXPECT_EQ(waits.front(), 20);
}

TEST_F(SocketTest, FailedAttemptsWaitDoublingUpToTheCapAndAStopEndsTheWait) {
  base = server->base_url();
  signed_in = false;
  SocketTiming timing = fast();
  timing.first_backoff = 5ms;
  timing.max_backoff = 60ms;
  start(timing);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return waits.size() >= 6;
  }));
  {
    std::lock_guard lock(mutex);
    // Each wait doubles the last: 5, 10, 20, 40. The next would be 80, so the cap of 60 applies
    // and stays.
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 6), (std::vector<long>{5, 10, 20, 40, 60, 60}));
  }
  EXPECT_EQ(server->accepted(), 0);
  // A long wait is cut short by a stop.
  socket->stop();
  ASSERT_TRUE(eventually([&] { return socket->running() == 0; }));
}

TEST_F(SocketTest, AStopDuringAWaitEndsTheTaskAtOnceAndNoLaterAttemptIsMade) {
  base = server->base_url();
  signed_in = false;
  SocketTiming timing = fast();
  // With an hour to wait, running() can reach zero within the polling time only if stop()
  // interrupts the wait.
  timing.first_backoff = 1h;
  start(timing);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !waits.empty();
  }));
  socket->stop();
  ASSERT_TRUE(eventually([&] { return socket->running() == 0; }));
  // The closing event comes even though no connection was ever opened.
  EXPECT_EQ(seen().back(), R"(remote://socket {"connected":false})");
}

TEST_F(SocketTest, TwoQuickStartsLeaveOneConnection) {
  base = server->base_url();
  socket = std::make_shared<RemoteSocketState>(hooks());
  socket->start();
  socket->start();
  ASSERT_TRUE(eventually([&] { return socket->running() == 1 && server->open() == 1; }));
  // Leaves time for a second connection to show up, which the condition above could miss by
  // passing too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->open(), 1);
  EXPECT_EQ(socket->running(), 1);
}

TEST_F(SocketTest, AHeaderWithALineBreakFailsEveryAttempt) {
  base = server->base_url();
  // The device id is sent as a header value, where a line break is not allowed, so each attempt
  // fails before a connection is accepted.
  device = "device\n1";
  start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return waits.size() >= 2;
  }));
  EXPECT_EQ(server->accepted(), 0);
}

TEST_F(SocketTest, ARefusedHandshakeIsAnOrdinaryFailedAttempt) {
  base = server->base_url();
  server->refuse(true);
  start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return waits.size() >= 2;
  }));
  server->refuse(false);
  // Refused handshakes are not counted by accepted(), so the first success makes it exactly 1.
  ASSERT_TRUE(eventually([&] { return server->accepted() == 1; }));
}

}  // namespace
}  // namespace nivora::remote
