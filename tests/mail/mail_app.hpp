// An App on the fake shell with an in-memory secret store, the tool runtime and the mail connections,
// in a temporary home, with the test CA trusted; commands and tools are called as the page calls them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>

#include "src/core/app.hpp"
#include "src/integrations/connections/connections.hpp"
#include "src/integrations/mail/engine/session.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tests/core/test_app_context.hpp"
#include "tests/mail/mail_servers.hpp"

namespace nivora::test {

class MailAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-mail-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::unsetenv("NIVORA_E2E");
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "work");
    mail::mail_logout_all();
    mail::set_mail_session_clock({});
    mail::set_mail_connect_limits(std::chrono::seconds(15), std::chrono::seconds(30));
    make_app();
  }
  void TearDown() override {
    mail::mail_logout_all();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void make_app() {
    auto context = source_app_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}).has_value());
    PlatformServices services;
    services.secrets = secrets;
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{false, {}}, services);
    register_tool_runtime(*app);
    connections::register_connections(*app);
  }

  CommandReply call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  // A connection command's rejection as the page receives it: the text and the code it decides by.
  static Json refusal(std::string_view code, std::string_view message) {
    return Json{{"code", code}, {"message", message}, {"status", 0}};
  }

  // execute_tool as the page sends it; the reply {ok, data | error, artifacts}.
  Json tool(const std::string& name, Json args = Json::object()) {
    auto reply = call("execute_tool", Json{{"request", Json{{"name", name}, {"args", std::move(args)}}}});
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().dump());
    return reply ? *reply : Json();
  }

  std::filesystem::path root;
  platform::FakeShell shell;
  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  std::unique_ptr<App> app;
};

}  // namespace nivora::test
