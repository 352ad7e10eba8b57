// An App on the fake shell and fake dialogs with the core services and lifecycle commands, in a temp home.
#pragma once

#include <future>
#include <memory>

#include "src/core/app.hpp"
#include "src/core_services/core_services.hpp"
#include "src/lifecycle/lifecycle.hpp"
#include "src/platform/fake/fake_dialogs.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/core/test_app_context.hpp"
#include "tests/core_services/temp_home.hpp"

namespace nivora::test {

// Runs commands through an App whose shell and dialogs are fakes. SetUp prepares the temp home
// before it builds the App, and a test may call make_app again to start over with other arguments
// on the same shell and dialogs. call() dispatches as an app page in the main window and blocks
// until the reply comes.
class AppFixture : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    make_app({});
  }

  void make_app(std::vector<std::string> arguments) {
    // The previous App has to be gone before the shell it was using is built again.
    app.reset();
    auto context = source_app_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    // The shell is configured from the context first, because the context is moved into the App
    // below.
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}).has_value());
    PlatformServices services;
    services.dialogs = dialogs;
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{false, std::move(arguments)}, services);
    core_services::register_core_services(*app);
    lifecycle::register_lifecycle(*app);
  }

  CommandReply call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  // Declared before app, so that the App is destroyed while its shell still exists.
  platform::FakeShell shell;
  std::shared_ptr<platform::FakeDialogs> dialogs = std::make_shared<platform::FakeDialogs>();
  std::unique_ptr<App> app;
};

}  // namespace nivora::test
