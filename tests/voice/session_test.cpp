// The dictation session against a loopback secure WebSocket service with a test CA: the opening and
// its failures, audio and stop in order, cancel, the service's messages, pings, and replacement.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "src/voice/session.hpp"
#include "tests/voice/fake_recognition.hpp"

namespace nivora::voice {
namespace {

using Json = nlohmann::json;
using backend::BackendError;
namespace fs = std::filesystem;

// The port comes back as text. It is filled in as "443" when the address names none, as in the
// second address, whose IPv6 host also loses its brackets. The query stays part of the target.
TEST(VoiceProxyAddress, Forms) {
  auto a = parse_proxy_address("wss://voice.example:8443/v1/stream?lang=ru");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->host, "voice.example");
  EXPECT_EQ(a->port, "8443");
  EXPECT_EQ(a->target, "/v1/stream?lang=ru");
  EXPECT_EQ(a->host_header, "voice.example:8443");
  auto b = parse_proxy_address("wss://[::1]/");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->port, "443");
  // Each address breaks one rule: a space in the host, an empty host, user info, a port above
  // 65535, a colon with no port after it, a fragment, and an unclosed IPv6 bracket.
  for (const char* bad : {"wss://bad host/", "wss:///path", "wss://user@host/", "wss://host:99999/", "wss://host:/",
                          "wss://host/#frag", "wss://[::1/"}) {
    EXPECT_FALSE(parse_proxy_address(bad).has_value()) << bad;
  }
}

// Each test gets its own folder, server and VoiceState. Tests call the state directly, read what
// went out from the server's recorded frames, and read what came back from the messages that the
// emit hook collects.
class VoiceSessionTest : public ::testing::Test {
 public:
  // The order matters: the server writes its certificates into the folder, the config needs the
  // server's port, and hooks() asks the server for its CA file, so the state is built last.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nivora-voice-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    auto started = fake::FakeRecognitionServer::start(dir);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    config = Json{{"voice", {{"enabled", true}, {"proxyUrl", server->url()}}}};
    state = std::make_shared<VoiceState>(hooks());
  }
  // The state goes first because its hooks point into this fixture. The server follows, and the
  // folder it was started with is removed last.
  void TearDown() override {
    state->shutdown();
    state.reset();
    server.reset();
    fs::remove_all(dir);
  }

  // The lambdas read signed_in, config and device when they are called, so a test can change those
  // fields after the state exists. The limit and the CA file are plain values set here: to vary
  // them, change the returned hooks and build a new VoiceState from them.
  VoiceHooks hooks() {
    VoiceHooks h;
    h.access_token = [this]() -> std::expected<std::string, BackendError> {
      if (!signed_in)
        return std::unexpected(BackendError{"unauthorized", "Требуется вход в аккаунт", 401, std::nullopt});
      return std::string("token-1");
    };
    h.config = [this]() -> std::expected<Json, BackendError> { return config; };
    h.device_id = [this] { return device; };
    h.app_version = [] { return std::string("1.6.7"); };
    // Both lists grow under one lock, so windows[i] is the target of messages[i] whenever the
    // mutex is held.
    h.emit = [this](const std::string& window, const Json& message) {
      std::lock_guard lock(mutex);
      messages.push_back(message);
      windows.push_back(window);
      changed.notify_all();
    };
    h.connect_limit = std::chrono::milliseconds(20'000);
    h.ca_file = server->ca_file();
    return h;
  }

  // The predicate is tested before the first wait, so messages that came earlier count too. It
  // runs with the mutex held and must not lock it again. The result is false if it still does not
  // hold after 30 seconds.
  bool wait_messages(const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done(messages); });
  }
  // Whole JSON values are compared, so a message with an extra key does not count.
  static std::size_t count_of(const std::vector<Json>& list, const Json& wanted) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), wanted));
  }
  // Pongs and close frames are left out and arrival order is kept. The kind is put before the
  // payload so that an empty binary message still shows, as "binary:".
  static std::vector<std::string> sent_by(const std::vector<fake::ReceivedFrame>& frames, int connection) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (f.connection == connection && (f.kind == "text" || f.kind == "binary"))
        out.push_back(f.kind + ":" + f.payload);
    }
    return out;
  }

  fs::path dir;
  std::unique_ptr<fake::FakeRecognitionServer> server;
  std::shared_ptr<VoiceState> state;
  Json config;
  bool signed_in = true;
  std::string device = "device-1";
  // Guards messages and windows; changed is notified after each addition.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> messages;
  std::vector<std::string> windows;  // the window each message went to
};

// Covers one whole session. Frames are checked on the server's side first, then the messages
// delivered through emit.
TEST_F(VoiceSessionTest, AudioThenStopGoOutInOrderAndTheServiceMessagesComeBack) {
  ASSERT_TRUE(state->start("main").has_value());
  const auto headers = server->last_headers();
  EXPECT_EQ(headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(headers.at("x-device-id"), "device-1");
  EXPECT_EQ(headers.at("x-app-version"), "1.6.7");

  state->audio("AAEC");  // 00 01 02
  state->audio("");      // an empty binary message
  state->audio("QUI");   // not base64: nothing
  state->audio("/w==");  // ff
  state->stop();
  // The length 3 is needed because the first byte is zero: a string built from the bare literal
  // would end there and be empty.
  const std::vector<std::string> expected{"binary:" + std::string("\x00\x01\x02", 3), "binary:", "binary:\xff",
                                          "text:{\"type\":\"stop\"}"};
  // Four frames are due from five calls. Had "QUI" produced a frame, it would stand before the
  // stop and the comparison below would fail.
  ASSERT_TRUE(server->wait([&](const auto& frames) { return sent_by(frames, 1).size() >= 4; }));
  EXPECT_EQ(sent_by(server->frames(), 1), expected);

  server->send_text(R"({"type":"partial","text":"при"})");
  server->send_text("not json");
  server->send_text("[1,2]");
  server->send_text(R"({"type":"phrase","text":"привет"})");
  server->close();
  // The disconnect notice is the last message expected, so once it is here the earlier ones can be
  // compared as a full list.
  ASSERT_TRUE(wait_messages([](const auto& m) { return count_of(m, Json{{"type", "disconnected"}}) == 1; }));
  std::lock_guard lock(mutex);
  // This JSON type sorts object keys, hence "text" before "type" whatever order the service used.
  // The text that is not JSON leaves no entry, while the array is passed on although it is not an
  // object.
  EXPECT_EQ(Json(messages).dump(),
            R"([{"text":"при","type":"partial"},[1,2],{"text":"привет","type":"phrase"},{"type":"disconnected"}])");
  EXPECT_FALSE(state->has_session());
}

TEST_F(VoiceSessionTest, CancelSendsTheQueuedAudioThenOneCancel) {
  ASSERT_TRUE(state->start("main").has_value());
  state->audio("AAEC");
  state->cancel();
  state->cancel();       // nothing more: the session has left the slot
  state->audio("AAEC");  // no session: dropped
  state->stop();
  EXPECT_FALSE(state->has_session());
  // Waiting for the close frame, not for a number of messages, lets the comparison below catch a
  // second cancel or late audio, since no data may follow a close.
  ASSERT_TRUE(server->wait([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.kind == "close"; });
  }));
  EXPECT_EQ(sent_by(server->frames(), 1),
            (std::vector<std::string>{"binary:" + std::string("\x00\x01\x02", 3), "text:{\"type\":\"cancel\"}"}));
  ASSERT_TRUE(wait_messages([](const auto& m) { return count_of(m, Json{{"type", "disconnected"}}) == 1; }));
}

TEST_F(VoiceSessionTest, APingIsAnsweredWithItsPayload) {
  ASSERT_TRUE(state->start("main").has_value());
  server->ping("abc");
  ASSERT_TRUE(server->wait([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const auto& f) { return f.kind == "pong" && f.payload == "abc"; });
  }));
}

// Connection 1 belongs to the main window's session and connection 2 to the panel's; the frame
// checks tell them apart by that number.
TEST_F(VoiceSessionTest, ANewStartCancelsAndReplacesTheRunningSession) {
  ASSERT_TRUE(state->start("main").has_value());
  const std::uint64_t first = state->generation();
  // The panel dictates while the main window's session runs.
  ASSERT_TRUE(state->start("floating-panel").has_value());
  EXPECT_EQ(state->generation(), first + 1);
  ASSERT_TRUE(server->wait([](const auto& frames) { return !sent_by(frames, 1).empty(); }));
  EXPECT_EQ(sent_by(server->frames(), 1), (std::vector<std::string>{"text:{\"type\":\"cancel\"}"}));
  // The old connection's end is announced to the main window alone; the panel's session stays.
  ASSERT_TRUE(wait_messages([](const auto& m) { return count_of(m, Json{{"type", "disconnected"}}) == 1; }));
  EXPECT_TRUE(state->has_session());
  // This goes to the newest open connection, which is the panel's.
  server->send_text(R"({"type":"ready"})");
  ASSERT_TRUE(wait_messages([](const auto& m) { return count_of(m, Json{{"type", "ready"}}) == 1; }));
  {
    std::lock_guard lock(mutex);
    // The order is fixed because "ready" is sent after the disconnect notice has been seen: first
    // "main" for the old session's end, then "floating-panel".
    EXPECT_EQ(windows, (std::vector<std::string>{"main", "floating-panel"}));
  }
  state->audio("AAEC");
  ASSERT_TRUE(server->wait([](const auto& frames) { return !sent_by(frames, 2).empty(); }));
}

// Each case spoils one input of an otherwise working start and checks the error's code, status and
// the beginning of its message, because some messages end in a variable detail.
TEST_F(VoiceSessionTest, StartFailures) {
  struct Case {
    std::function<void(VoiceSessionTest&)> setup;
    std::string code;
    std::string message_start;
    std::uint16_t status;
  };
  const Case cases[] = {
      {[](auto& t) { t.signed_in = false; }, "unauthorized", "Требуется вход в аккаунт", 401},
      {[](auto& t) { t.config["voice"]["enabled"] = false; }, "voice_disabled", "Голосовой ввод недоступен.", 0},
      {[](auto& t) { t.config["voice"]["enabled"] = "true"; }, "voice_disabled", "Голосовой ввод недоступен.", 0},
      {[](auto& t) { t.config["voice"]["proxyUrl"] = "ws://127.0.0.1:1/"; }, "voice_disabled",
       "Голосовой ввод недоступен.", 0},
      {[](auto& t) { t.config = Json(); }, "voice_disabled", "Голосовой ввод недоступен.", 0},
      {[](auto& t) { t.config = Json::object(); }, "voice_disabled", "Голосовой ввод недоступен.", 0},
      {[](auto& t) { t.config["voice"]["proxyUrl"] = "wss://bad host/"; }, "bad_request", "Плохой адрес прокси: ", 0},
      {[](auto& t) { t.device = "dev\nice"; }, "bad_request", "Некорректный заголовок авторизации", 0},
      {[](auto& t) { t.server->set_mode(fake::FakeRecognitionServer::Mode::refuse); }, "network_unavailable",
       "Нет связи с распознаванием: ", 0},
  };
  for (const auto& c : cases) {
    // Everything a setup may have changed is restored first; otherwise the null config of one
    // case, for instance, would decide the result of the next.
    config = Json{{"voice", {{"enabled", true}, {"proxyUrl", server->url()}}}};
    signed_in = true;
    device = "device-1";
    server->set_mode(fake::FakeRecognitionServer::Mode::serve);
    c.setup(*this);
    state = std::make_shared<VoiceState>(hooks());
    auto started = state->start("main");
    ASSERT_FALSE(started.has_value()) << c.code;
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_TRUE(started.error().message.starts_with(c.message_start)) << started.error().message;
    EXPECT_EQ(started.error().status, c.status);
    EXPECT_FALSE(state->has_session());
  }
}

TEST_F(VoiceSessionTest, AFailedStartStillCancelsTheRunningSession) {
  ASSERT_TRUE(state->start("main").has_value());
  // The running state sees this at once, as its token hook reads the field on every call. The
  // second start therefore fails at sign-in, yet the first session has already been cancelled.
  signed_in = false;
  EXPECT_EQ(state->start("main").error().code, "unauthorized");
  EXPECT_FALSE(state->has_session());
  ASSERT_TRUE(server->wait([](const auto& frames) { return !sent_by(frames, 1).empty(); }));
  EXPECT_EQ(sent_by(server->frames(), 1), (std::vector<std::string>{"text:{\"type\":\"cancel\"}"}));
}

TEST_F(VoiceSessionTest, AStalledHandshakeEndsAtTheLimit) {
  server->set_mode(fake::FakeRecognitionServer::Mode::stall);
  auto h = hooks();
  // The limit has to be changed before the state is built from these hooks.
  h.connect_limit = std::chrono::milliseconds(200);
  state = std::make_shared<VoiceState>(h);
  auto started = state->start("main");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "network_unavailable");
  // The message gives the limit in whole seconds, so 200 ms appears as 0.
  EXPECT_EQ(started.error().message, "Нет связи с распознаванием: время ожидания истекло (0 с)");
}

// The server is in its normal mode, so the missing CA file is the one difference from a start that
// works. The code is the same as for a refused connection.
TEST_F(VoiceSessionTest, AnUntrustedCertificateIsRefused) {
  auto h = hooks();
  h.ca_file.reset();  // the system's roots do not know the test CA
  state = std::make_shared<VoiceState>(h);
  auto started = state->start("main");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "network_unavailable");
}

}  // namespace
}  // namespace nivora::voice
