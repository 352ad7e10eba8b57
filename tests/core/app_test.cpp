// Page-call dispatch: grants before commands, shell operations, the layer's own commands, events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "src/core/app.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/core/test_config.hpp"
#include "tools/panic.hpp"

namespace nivora {
namespace {

// Runs page calls through a real App on top of a fake shell. The fixture builds the app from the
// project's own config files, so the expected grants follow config/capabilities.json. A test sends
// a call with a window label and a page origin, waits for the reply, and then looks at what the
// fake shell recorded. Commands may run on other threads, so the helper blocks until the reply
// arrives.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { make_app(false); }

  void make_app(bool autostart) {
    // The old app goes first, so it is not alive while the strings and the shell it was built from
    // are replaced.
    app.reset();
    app_json = test::read_text(test::source_dir() / "config/app.json");
    commands_json = test::read_text(test::source_dir() / "config/commands.json");
    caps_json = test::read_text(test::source_dir() / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json, commands_json, caps_json};
    auto context = generate_app_context(bundle);
    // A failed ASSERT returns from this function only, and gtest allows it only in functions
    // returning void, which is why the app is stored in a member and not returned.
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}).has_value());
    // Several tests call as this window, so it is added before the app is built.
    shell.add_window("floating-panel");
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{autostart, {}});
    register_core_commands(*app);
  }

  CommandReply call(const std::string& label, const std::string& name, Json args = Json::object(),
                    PageOrigin origin = PageOrigin::app) {
    // The callback refers to this local promise, which is valid because get() below does not
    // return before the reply is set. A command must answer exactly once: a second set_value would
    // throw.
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{label, origin, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  std::string app_json, commands_json, caps_json;
  platform::FakeShell shell;
  // Declared last and so destroyed first, while the shell and the config strings still exist.
  std::unique_ptr<App> app;
};

TEST_F(AppTest, GrantsAreCheckedBeforeTheCommandLayer) {
  EXPECT_EQ(call("floating-panel", "set_ui_locale", {{"locale", "en"}}).error(),
            "Command set_ui_locale not allowed by ACL");
  EXPECT_EQ(call("agent-browser-1", "system_locale").error(), "Command system_locale not allowed by ACL");
  // The same command from the same window succeeds in a later test with the app's own origin, so
  // the foreign origin alone causes this refusal.
  EXPECT_EQ(call("main", "app_launched_by_autostart", Json::object(), PageOrigin::foreign).error(),
            "Command app_launched_by_autostart not allowed by ACL");
  // A name that does not exist is reported as not found, not as a missing grant.
  EXPECT_EQ(call("main", "no_such_command").error(), "Command no_such_command not found");
}

TEST_F(AppTest, CommandsWithoutTheirSubsystemAnswerNotFound) {
  // The call gets past the grants, but the fixture registers only the core commands, so there is
  // no body to run.
  EXPECT_EQ(call("main", "auth_login", {{"email", "a"}, {"password", "b"}, {"expectGuestUpgrade", false}}).error(),
            "Command auth_login not found");
}

TEST_F(AppTest, TheLayersOwnCommands) {
  EXPECT_EQ(call("main", "app_launched_by_autostart").value(), false);
  EXPECT_EQ(call("main", "notifications_open_settings").error(), "Настройки уведомлений открываются только на macOS.");
  EXPECT_EQ(call("main", "notifications_open_settings").error(), "Настройки уведомлений открываются только на macOS.");
  // The name depends on the machine, so only its type is checked.
  EXPECT_TRUE(call("main", "remote_device_name").value().is_string());
  // The autostart flag is handed over when the app is built, so testing the other value takes a
  // new app.
  make_app(true);
  EXPECT_EQ(call("main", "app_launched_by_autostart").value(), true);
}

TEST_F(AppTest, EventsFromPagesReachTheShell) {
  EXPECT_TRUE(call("main", "event.emit", {{"event", "x://ping"}, {"payload", {{"n", 1}}}}).has_value());
  EXPECT_TRUE(call("control-overlay", "event.emit_to", {{"label", "main"}, {"event", "y"}}).has_value());
  // emit_to without a label and emit without an event name are refused; the count of two below
  // shows they leave no event behind.
  EXPECT_FALSE(call("main", "event.emit_to", {{"event", "y"}}).has_value());
  EXPECT_FALSE(call("main", "event.emit", {{"payload", 1}}).has_value());
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  // An event for everyone carries no label, while emit_to records its target, "main", and not the
  // calling overlay. A payload left out arrives as null.
  EXPECT_FALSE(events[0].label.has_value());
  EXPECT_EQ(events[0].name, "x://ping");
  EXPECT_EQ(events[0].payload, (Json{{"n", 1}}));
  EXPECT_EQ(events[1].label, "main");
  EXPECT_TRUE(events[1].payload.is_null());
}

TEST_F(AppTest, WindowOperationsActOnTheCallingWindowOnly) {
  EXPECT_TRUE(call("main", "window.show").has_value());
  EXPECT_EQ(call("main", "window.is_visible").value(), true);
  EXPECT_TRUE(call("floating-panel", "window.start_dragging").has_value());
  EXPECT_EQ(call("floating-panel", "window.minimize").error(), "Command window.minimize not allowed by ACL");
  // The refused minimize never reached the shell, and the is_visible query is not recorded as an
  // operation.
  EXPECT_EQ(shell.operations(), (std::vector<std::string>{"main:show", "floating-panel:start_dragging"}));
}

TEST_F(AppTest, TheMaximisedStateFollowsTheToggle) {
  EXPECT_EQ(call("main", "window.is_maximized").value(), false);
  EXPECT_TRUE(call("main", "window.toggle_maximize").has_value());
  EXPECT_EQ(call("main", "window.is_maximized").value(), true);
  EXPECT_EQ(call("floating-panel", "window.is_maximized").error(), "Command window.is_maximized not allowed by ACL");
}

TEST_F(AppTest, SecondLaunchShowsTheMainWindow) {
  // Hidden directly through the shell, so that the window can only be visible again because of the
  // second launch.
  shell.hide_window("main");
  app->on_second_instance({"nivora"});
  EXPECT_EQ(shell.window_visible("main"), true);
}

// What escapes a command body or a pool task is a bug: it reaches the panic handler (the lifecycle
// hook writes it as a "panic" record with its stack) with where it escaped and on which thread; the
// command still answers with an error.
TEST_F(AppTest, EscapedExceptionsOfBodiesAndTasksArePanics) {
  // Panics are reported from pool threads as well as from this one, so the list is guarded and
  // each report wakes the waiting test.
  std::mutex mutex;
  std::condition_variable seen_more;
  std::vector<tools::PanicInfo> seen;
  // The handler is global and refers to locals of this test, so the previous one has to be put
  // back before they go.
  const auto previous = tools::set_panic_handler([&](const tools::PanicInfo& info) {
    std::lock_guard lock(mutex);
    seen.push_back(info);
    seen_more.notify_all();
  });
  struct Case {
    const char* command;  // a sync, an async and a blocking command
    std::function<void()> body;
    const char* message;
    const char* thread;
  };
  // The three commands cover the three ways of running a body. The thrown int has no text to show,
  // hence the fixed wording in its message.
  const Case cases[] = {
      // A sync command runs on the caller's thread, here the test's main thread.
      {"setup_starter_workspace", [] { throw std::runtime_error("нет папки"); },
       "command setup_starter_workspace: нет папки", "main"},
      {"lifecycle_ui_ready", [] { throw std::out_of_range("индекс"); }, "command lifecycle_ui_ready: индекс",
       "nivora-async"},
      {"auto_update_install_now", [] { throw 7; }, "command auto_update_install_now: non-string panic payload",
       "nivora-blocking"},
  };
  // Calls run one after another, each waiting for its reply, so the reports are expected in the
  // order of the table.
  for (const auto& c : cases) {
    ASSERT_TRUE(app->commands().set_body(c.command, [&c](const CommandArgs&, const CommandContext&) -> CommandReply {
      c.body();
      return Json();
    }));
    Json args = std::string_view(c.command) == "auto_update_install_now" ? Json{{"reason", "manual"}} : Json::object();
    const auto reply = call("main", c.command, std::move(args));
    ASSERT_FALSE(reply) << c.command;
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(std::string("Внутренняя ошибка команды ") + c.command))
        << reply.error();
  }
  // Nobody waits for this task and it has no reply, so the handler is the only place its failure
  // shows up.
  app->runtime().spawn([] { throw std::runtime_error("задача сломалась"); });
  std::unique_lock lock(mutex);
  // Waits for three commands and one task, four reports in all; the time limit turns a lost report
  // into a failure instead of a hang.
  ASSERT_TRUE(seen_more.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == std::size(cases) + 1; }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i].message, cases[i].message);
    EXPECT_EQ(seen[i].thread, cases[i].thread) << cases[i].command;
  }
  EXPECT_EQ(seen.back().message, "task of nivora-async: задача сломалась");
  EXPECT_EQ(seen.back().thread, "nivora-async");
  // Released before the handler is swapped, since a report on another thread would need this mutex
  // to finish.
  lock.unlock();
  tools::set_panic_handler(previous);
}

}  // namespace
}  // namespace nivora
