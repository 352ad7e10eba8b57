// The backend commands as the page reaches them: registered bodies, the setup step, reply forms.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "src/backend/commands.hpp"
#include "src/backend/setup.hpp"
#include "src/core/app.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/backend/fake_auth.hpp"
#include "tests/core/test_config.hpp"

namespace nivora::backend {
namespace {

// Dispatches commands as the page would, through a real App on a fake shell, and lets them talk
// HTTP to a fake backend with one known account. SetUp registers the commands but leaves the
// backend client unset, so a test has to call set_up_backend before it expects more than the "not
// started" error.
class AppCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auth.install(*server);
    auth.add_account("anna@example.ru", "secret");

    app_json = test::read_text(test::source_dir() / "config/app.json");
    commands_json = test::read_text(test::source_dir() / "config/commands.json");
    caps_json = test::read_text(test::source_dir() / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json, commands_json, caps_json};
    auto context = generate_app_context(bundle);
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}));
    PlatformServices services;
    services.secrets = secrets;
    // Moves the context, which shell_config above must already have read. The secret store is
    // shared with the fixture.
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{}, std::move(services));
    register_backend(*app);
  }

  // The two variables are set just around the setup step: test mode makes it take the fake
  // server's address instead of the built-in one.
  void set_up_backend() {
    ::setenv("NIVORA_E2E", "1", 1);
    ::setenv("NIVORA_BACKEND_URL", server->base_url().c_str(), 1);
    auto set_up = setup_backend(*app, BackendSetup{"device-9", "NIVORA-e2e/refresh-token", {}, {}, {}});
    ::unsetenv("NIVORA_BACKEND_URL");
    ::unsetenv("NIVORA_E2E");
    // Checked after the variables are removed, because a failed assertion returns at once and
    // would leave them set for later tests.
    ASSERT_TRUE(set_up) << set_up.error();
  }

  // The callback holds a reference to the local promise; waiting for the result keeps that promise
  // alive until the reply is in.
  CommandReply call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  std::unique_ptr<fake::FakeBackend> server;
  fake::FakeAuth auth;
  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  std::string app_json, commands_json, caps_json;
  platform::FakeShell shell;
  // There is no TearDown. Members are destroyed in reverse order, so the app goes before the
  // shell, the secret store and the server.
  std::unique_ptr<App> app;
};

TEST_F(AppCommandsTest, CommandsWaitForTheSetupStep) {
  // The command is registered but its client does not exist yet, so it must reply with an error
  // the page can show.
  EXPECT_EQ(call("backend_info"), command_error("Клиент сервера ещё не запущен"));
}

TEST_F(AppCommandsTest, ASessionThroughThePageCommands) {
  set_up_backend();
  auto info = call("backend_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["base_url"], server->base_url());
  EXPECT_EQ((*info)["app_version"], app->context().config.version);
  EXPECT_EQ((*info)["os_version"], "unknown");

  auto guest = call("auth_guest");
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ((*guest)["user"]["is_guest"], true);
  EXPECT_EQ((*guest)["device_id"], "device-9");
  // The device id given at setup appears twice: in the reply to the page and in the header the
  // server received.
  EXPECT_EQ(server->requests().back().header("x-device-id"), "device-9");

  auto refused = call("auth_login", {{"email", "anna@example.ru"}, {"password", "no"}, {"expectGuestUpgrade", false}});
  ASSERT_FALSE(refused);
  // A refusal by the server reaches the page as an object with code, message and HTTP status,
  // unlike the plain string checked next.
  EXPECT_EQ(refused.error(),
            (Json{{"code", "invalid_credentials"}, {"message", "Неверный e-mail или пароль"}, {"status", 401}}));
  EXPECT_TRUE(server->requests().back().json()["expect_guest_upgrade"]);

  // The password is right this time, so the refusal can come only from the absent argument, and
  // the text must name it.
  auto missing = call("auth_login", {{"email", "anna@example.ru"}, {"password", "secret"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<std::string>().find("expectGuestUpgrade") != std::string::npos) << missing.error();

  // Still the guest: neither failed sign-in replaced the session.
  EXPECT_EQ(call("api_request", {{"method", "GET"}, {"path", "/me"}, {"body", nullptr}}).value()["user"]["is_guest"],
            true);
  EXPECT_TRUE(call("auth_restore").value().is_object());
  // Logout answers null. Restoring afterwards gives null too, where it gave an object before, and
  // no stored session is left.
  EXPECT_EQ(call("auth_logout"), Json());
  EXPECT_EQ(call("auth_restore"), Json());
  EXPECT_EQ(call("backend_info").value()["has_stored_session"], false);
}

TEST_F(AppCommandsTest, TheBuiltInAddressIsAReservedNameThatStaysOffline) {
  // The project ships no backend: its default address is a reserved name that never resolves.
  const auto parts = parse_url_parts(NIVORA_DEFAULT_BACKEND_BASE_URL);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->host.ends_with(".example")) << parts->host;
  // A build can be configured with a real server. The test stops here in that case, since the
  // steps below would send a sign-in to it.
  if (std::string_view(NIVORA_BACKEND_BASE_URL) != NIVORA_DEFAULT_BACKEND_BASE_URL) {
    GTEST_SKIP() << "this build names a backend of its own";
  }
  // Outside test mode the built-in address is used, and a sign-in there fails as offline.
  auto set_up = setup_backend(*app, BackendSetup{"device-9", "NIVORA-e2e/refresh-token", {}, {}, {}});
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_EQ(call("backend_info").value()["base_url"], NIVORA_BACKEND_BASE_URL);
  auto guest = call("auth_guest");
  ASSERT_FALSE(guest);
  EXPECT_EQ(guest.error()["code"], "network_unavailable") << guest.error();
}

// A backend path whose replies wait until the test lets them go; it counts the requests waiting.
struct HeldReplies {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts arrivals and is not lowered when a reply goes out, so it also says how many requests
  // came in total.
  int waiting = 0;
  // Set once and not reset: a request arriving after the release is answered immediately.
  bool released = false;

  fake::FakeResponse hold() {
    std::unique_lock lock(mutex);
    ++waiting;
    // Wakes wait_for_waiting to look at the new count. Requests already held wake as well, find
    // released still false and go back to waiting.
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return fake::FakeResponse::json(200, {{"ok", true}});
  }
  // Returns false if the count is not reached within the limit, so a stuck call fails the test
  // instead of hanging it.
  bool wait_for_waiting(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return waiting >= count; });
  }
  // May be called more than once; the test below does so, once by hand and once through its exit
  // guard.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(AppCommandsTest, AQuickCommandAnswersWhileManyBackendCallsWait) {
  using namespace std::chrono_literals;
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char data_home[] = "/tmp/nivora-quick-command-XXXXXX";
  ASSERT_NE(::mkdtemp(data_home), nullptr);
  ::setenv("XDG_DATA_HOME", data_home, 1);
  // Adds the commands outside the backend, which the fixture does not register; the test needs a
  // quick one to time.
  register_core_commands(*app);
  set_up_backend();
  ASSERT_TRUE(call("auth_guest"));

  constexpr int kSlowCalls = 64;
  // Shared between the route, the exit guard and the test, because a failed assertion can end the
  // test while server threads are still inside hold.
  auto held = std::make_shared<HeldReplies>();
  // Whatever happens below, the held replies go out before the server is stopped.
  std::shared_ptr<void> release_at_exit(nullptr, [held](void*) { held->release(); });
  server->route("GET", "/v1/slow", [held](const fake::FakeRequest&) { return held->hold(); });
  // The counter and the promise are shared with the callbacks for the same reason: replies may
  // arrive after the test body has returned.
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto all_answered = std::make_shared<std::promise<void>>();
  auto all_answered_future = all_answered->get_future();
  for (int i = 0; i < kSlowCalls; ++i) {
    app->dispatch(platform::PageCall{"main", PageOrigin::app, "api_request",
                                     Json{{"method", "GET"}, {"path", "/v1/slow"}, {"body", nullptr}},
                                     [answered, all_answered](CommandReply reply) {
                                       EXPECT_TRUE(reply) << reply.error();
                                       // The increment is atomic and returns the new value, so
                                       // exactly one reply sees 64 and the promise is set once;
                                       // setting it twice would throw.
                                       if (++*answered == kSlowCalls) all_answered->set_value();
                                     }});
  }
  // Every call is in flight at once: none waits for a thread behind the others.
  ASSERT_TRUE(held->wait_for_waiting(kSlowCalls, 30s))
      << held->waiting << " of " << kSlowCalls << " calls reached the backend";

  // Timing starts when all 64 calls are known to be waiting. If the quick command needed a thread
  // they occupy, it would not return at all, as the release comes after it.
  const auto asked = std::chrono::steady_clock::now();
  auto note = call("trace_note", {{"scope", "test"}, {"message", "quick"}});
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(note) << note.error();
  EXPECT_LT(took, 50ms);

  held->release();
  // Waits for the held replies to reach their callbacks before the data folder is removed.
  EXPECT_EQ(all_answered_future.wait_for(30s), std::future_status::ready);
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(data_home);
}

}  // namespace
}  // namespace nivora::backend
