// The backend commands as the page reaches them: registered bodies, the setup step, reply forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "src/app.hpp"
#include "src/backend/commands.hpp"
#include "src/backend/setup.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/backend/fake_auth.hpp"
#include "tests/core/test_config.hpp"

namespace nivora::backend {
namespace {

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
    ASSERT_TRUE(shell.build(*context, {}, {}));
    PlatformServices services;
    services.secrets = secrets;
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{}, std::move(services));
    register_backend(*app);
  }

  void set_up_backend() {
    ::setenv("NIVORA_E2E", "1", 1);
    ::setenv("NIVORA_BACKEND_URL", server->base_url().c_str(), 1);
    auto set_up = setup_backend(*app, BackendSetup{"device-9", "NIVORA-e2e/refresh-token", {}, {}, {}});
    ::unsetenv("NIVORA_BACKEND_URL");
    ::unsetenv("NIVORA_E2E");
    ASSERT_TRUE(set_up) << set_up.error();
  }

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
  std::unique_ptr<App> app;
};

TEST_F(AppCommandsTest, CommandsWaitForTheSetupStep) {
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
  EXPECT_EQ(server->requests().back().header("x-device-id"), "device-9");

  auto refused = call("auth_login", {{"email", "anna@example.ru"}, {"password", "no"}, {"expectGuestUpgrade", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Json{{"code", "invalid_credentials"}, {"message", "Неверный e-mail или пароль"}, {"status", 401}}));
  EXPECT_TRUE(server->requests().back().json()["expect_guest_upgrade"]);

  auto missing = call("auth_login", {{"email", "anna@example.ru"}, {"password", "secret"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<std::string>().find("expectGuestUpgrade") != std::string::npos) << missing.error();

  EXPECT_EQ(call("api_request", {{"method", "GET"}, {"path", "/me"}, {"body", nullptr}}).value()["user"]["is_guest"], true);
  EXPECT_TRUE(call("auth_restore").value().is_object());
  EXPECT_EQ(call("auth_logout"), Json());
  EXPECT_EQ(call("auth_restore"), Json());
  EXPECT_EQ(call("backend_info").value()["has_stored_session"], false);
}

}  // namespace
}  // namespace nivora::backend
