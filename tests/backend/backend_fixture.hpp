// A backend client wired to a fresh fake backend, an in-memory secret store and a settable clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "src/backend/backend_state.hpp"
#include "src/backend/commands.hpp"
#include "tests/backend/fake_auth.hpp"
#include "tests/backend/fake_backend.hpp"

namespace nivora::backend::testing {

inline constexpr std::string_view kRefreshKey = "NIVORA-e2e/refresh-token";
inline constexpr std::string_view kDeviceId = "device-1";
inline constexpr std::string_view kHardwareId = "ab12";

// Each test gets its own instance, and SetUp signs nobody in. Members are destroyed in reverse
// order, so state goes before the clock and language flag that its callbacks read through this.
class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auth.install(*server);
    auth.add_account("anna@example.ru", "secret");
    state = make_state(server->base_url());
  }

  // Can be called again for a second client, which then shares the secret store, clock and
  // language flag with state but holds its own session. refresh_limit is read here, so setting it
  // later does not affect a client already made.
  std::shared_ptr<BackendState> make_state(std::string base_url, HttpClientOptions http = {}) {
    BackendSettings settings;
    settings.base_url = std::move(base_url);
    settings.device_id = std::string(kDeviceId);
    settings.app_version = "1.6.7";
    settings.refresh_token_key = std::string(kRefreshKey);
    settings.secrets = secrets;
    settings.ui_language = [this] { return english.load() ? UiLanguage::english : UiLanguage::russian; };
    settings.os_version = [] { return std::string("12 (6.1.0)"); };
    settings.hardware_id = [] { return std::string(kHardwareId); };
    // Read on each call, so advance_clock also moves time for clients that already exist.
    settings.wall_clock_ms = [this] { return clock_ms.load(); };
    settings.http = std::move(http);
    if (refresh_limit) settings.refresh_limit = *refresh_limit;
    auto created = BackendState::create(std::move(settings));
    EXPECT_TRUE(created) << created.error();
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed create is
    // recorded above and null is returned.
    return created ? *created : nullptr;
  }

  // Signs in as the fake's account through the real command flow.
  void sign_in() {
    auto signed_in = sign_in_request(*state, SignIn::password_login, "anna@example.ru", "secret", false);
    ASSERT_TRUE(signed_in) << signed_in.error().message;
  }

  void advance_clock(std::chrono::milliseconds by) { clock_ms += static_cast<std::uint64_t>(by.count()); }

  // A stored empty string comes back as an empty string, distinct from nothing stored.
  [[nodiscard]] std::optional<std::string> stored_refresh_token() const {
    auto contents = secrets->contents();
    auto it = contents.find(std::string(kRefreshKey));
    return it == contents.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::unique_ptr<fake::FakeBackend> server;
  fake::FakeAuth auth;
  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  std::atomic<std::uint64_t> clock_ms{1'700'000'000'000};
  std::atomic<bool> english{false};
  // Set it before calling make_state; SetUp has already built state without it.
  std::optional<std::chrono::milliseconds> refresh_limit;  // none: the client's own
  std::shared_ptr<BackendState> state;
};

}  // namespace nivora::backend::testing
