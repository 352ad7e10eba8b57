// A token refresh that was on its way when the user signed out lands on no later sign-in: its outcome
// (a refusal that signs out, or a renewed session) belongs to the sign-in it began in, and the calls of
// the new sign-in never wait for it. Run with the in-memory store and a real Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "src/backend/backend_state.hpp"
#include "src/backend/commands.hpp"
#include "src/platform/secret_store.hpp"
#include "src/platform/secret_store_libsecret.hpp"
#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"
#include "tests/core_services/secret_service_support.hpp"

namespace nivora::backend::testing {
namespace {

using namespace std::chrono_literals;
using fake::FakeRequest;
using fake::FakeResponse;

struct Store {
  const char* label;
  bool secret_service;
};

class SignInGenerationTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam().secret_service) {
      if (!test::secret_service_answers()) {
        if (std::getenv("NIVORA_REQUIRE_SECRET_SERVICE") != nullptr) {
          FAIL() << "no Secret Service on the session bus, and NIVORA_REQUIRE_SECRET_SERVICE is set";
        }
        GTEST_SKIP() << "no Secret Service answers on the session bus; run under a D-Bus session with an "
                        "unlocked gnome-keyring (as .ci/run does)";
      }
      secrets = platform::create_libsecret_store();
    } else {
      secrets = std::make_shared<platform::FakeSecretStore>();
    }
    key = "NIVORA-e2e/sign-in-generation-test-" + std::to_string(::getpid());
    auto started = fake::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auth.install(*server);
    auth.add_account("anna@example.ru", "secret");
    server->route("GET", "/v1/echo", [this](const FakeRequest& request) {
      auto account = auth.account_of(request);
      return account ? FakeResponse::json(200, {{"account", *account}})
                     : FakeResponse::error(401, "unauthorized", "нет");
    });
    BackendSettings settings;
    settings.base_url = server->base_url();
    settings.device_id = "device-1";
    settings.app_version = "1.6.7";
    settings.refresh_token_key = key;
    settings.secrets = secrets;
    settings.hardware_id = [] { return std::string("ab12"); };
    settings.wall_clock_ms = [this] { return clock_ms.load(); };
    auto created = BackendState::create(std::move(settings));
    ASSERT_TRUE(created) << created.error();
    state = *created;
  }

  void TearDown() override {
    auth.release_refresh();
    if (old_call.joinable()) old_call.join();
    state.reset();
    server.reset();
    if (secrets) (void)secrets->remove(key);
  }

  [[nodiscard]] std::optional<std::string> stored() const { return secrets->read(key).value_or(std::nullopt); }

  // Signed in with a token about to run out, its first authorised call's refresh held by the server.
  void start_held_refresh(bool decided_first) {
    auto signed_in = sign_in_request(*state, SignIn::password_login, "anna@example.ru", "secret", false);
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    clock_ms += 900'000;
    auth.hold_next_refresh(decided_first);
    old_call = std::thread([this] {
      old_reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
      old_done = true;
    });
    auth.wait_for_held_refresh();
  }

  // Sign-out and a guest sign-in while that refresh is on its way.
  void sign_out_and_in_as_guest() {
    auth_logout(*state);
    auto guest = auth_guest(*state);
    ASSERT_TRUE(guest) << guest.error().message;
  }

  std::shared_ptr<platform::SecretStore> secrets;
  std::string key;
  std::unique_ptr<fake::FakeBackend> server;
  fake::FakeAuth auth;
  std::atomic<std::uint64_t> clock_ms{1'700'000'000'000};
  std::shared_ptr<BackendState> state;
  std::thread old_call;
  std::expected<Json, BackendError> old_reply = Json();
  std::atomic<bool> old_done{false};
};

TEST_P(SignInGenerationTest, AnOlderRefreshChangesNothingOfTheNewSignIn) {
  // Refused (the sign-out revoked its token), or renewed just before the sign-out and answered after it.
  for (const bool decided_first : {false, true}) {
    SCOPED_TRACE(decided_first ? "renewed before the sign-out" : "refused after the sign-out");
    start_held_refresh(decided_first);
    sign_out_and_in_as_guest();
    const auto guest_token = state->valid_access_token();
    const auto guest_refresh = stored();
    ASSERT_TRUE(guest_token);
    ASSERT_TRUE(guest_refresh);

    auth.release_refresh();
    old_call.join();
    ASSERT_FALSE(old_reply);
    EXPECT_EQ(old_reply.error(), unauthorized_error());

    EXPECT_EQ(state->valid_access_token(), guest_token);
    EXPECT_EQ(stored(), guest_refresh);
    EXPECT_TRUE(state->session_is_guest());
    auto next = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)["account"], "guest-ab12");
    // The session the server renewed for the signed-out account does not stay alive unheld.
    EXPECT_EQ(auth.live_refresh_tokens(), std::set<std::string>{*guest_refresh});
    auth_logout(*state);
    old_done = false;
  }
}

TEST_P(SignInGenerationTest, TheNewSignInsRefreshNeverWaitsForTheOlderOne) {
  start_held_refresh(false);
  sign_out_and_in_as_guest();
  auth.expire_access_tokens();  // the guest's own call needs a refresh of its own now
  auto fresh = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  EXPECT_FALSE(old_done.load()) << "the new sign-in's call waited for the older refresh to end";
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ((*fresh)["account"], "guest-ab12");
  auth.release_refresh();
  old_call.join();
  EXPECT_TRUE(state->session_is_guest());
  EXPECT_TRUE(state->valid_access_token());
}

INSTANTIATE_TEST_SUITE_P(Stores, SignInGenerationTest,
                         ::testing::Values(Store{"memory", false}, Store{"secret_service", true}),
                         [](const ::testing::TestParamInfo<Store>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace nivora::backend::testing
