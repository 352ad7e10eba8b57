// Command routing and argument reading: names, kinds, and the exact argument-error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "src/core/command_layer.hpp"
#include "tests/core/test_config.hpp"

namespace nivora {
namespace {

// Follows a command from raw JSON arguments to its reply. real_table() parses the command table
// once for all tests, and the CommandLayerTest fixture hands a copy of it to its layer.
// CommandTable::read_args turns JSON into typed arguments or an error text; CommandLayer::invoke
// does the same on the way to a body and passes the outcome to a callback. A body has to be
// registered with set_body before invoke, otherwise invoke returns false and the callback stays
// silent.
const CommandTable& real_table() {
  static const CommandTable table = *CommandTable::from_json(test::config("commands.json"));
  return table;
}

TEST(CommandTable, HoldsEveryCommandWithItsKind) {
  const auto& commands = real_table().commands();
  ASSERT_EQ(commands.size(), 130u);
  // The array is indexed by the enum's numeric value, so it relies on the kinds being numbered 0
  // to 2. A further kind needs a larger array here.
  int counts[3] = {};
  for (const auto& spec : commands) {
    ++counts[static_cast<int>(spec.kind)];
    // Both limits are inclusive: open_path, with 9 characters, just meets the lower one. A command
    // with a shorter or longer name needs the limits moved.
    EXPECT_GE(spec.name.size(), 9u) << spec.name;
    EXPECT_LE(spec.name.size(), 28u) << spec.name;
  }
  // The three counts add up to the whole table: 35 + 60 + 35 = 130. Changing a command's kind
  // shifts two of them and leaves the total alone.
  EXPECT_EQ(counts[static_cast<int>(CommandKind::sync)], 35);
  EXPECT_EQ(counts[static_cast<int>(CommandKind::async)], 60);
  EXPECT_EQ(counts[static_cast<int>(CommandKind::blocking)], 35);
}

// Lookup neither folds case nor trims blanks nor accepts a prefix: "set_ui_local" is one letter
// short and finds nothing, and neither does the empty string.
TEST(CommandTable, MatchesNamesExactly) {
  EXPECT_NE(real_table().find("set_ui_locale"), nullptr);
  for (const char* name : {"Set_ui_locale", "set_ui_locale ", " set_ui_locale", "SET_UI_LOCALE", "set_ui_local", ""}) {
    EXPECT_EQ(real_table().find(name), nullptr) << '"' << name << '"';
  }
}

struct ArgCase {
  const char* command;
  const char* args;
  const char* error;  // nullptr: accepted
};

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentReading, GivesTheExactError) {
  const auto& c = GetParam();
  const CommandSpec* spec = real_table().find(c.command);
  // The next step dereferences spec, so a misspelt command in a case has to end the test here.
  ASSERT_NE(spec, nullptr);
  auto read = CommandTable::read_args(*spec, Json::parse(c.args));
  if (c.error == nullptr) {
    // The streamed read.error() is evaluated only when the expectation fails, which is exactly
    // when there is an error to read.
    EXPECT_TRUE(read.has_value()) << read.error();
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// Null is refused for a required string such as locale, accepted for an optional value such as
// backupId, and accepted for task, whose key must still be present. A u16 ends at 65535, so 70000
// is out of range, while -1 gets the separate text for negative integers. Fractions depend on the
// declared type: panel_resize takes a width of 10.5, but calls is a u64 and refuses 1.5. In a list
// the error names the type of the bad element, so ["a", 3] reports an integer.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReading,
    ::testing::Values(
        ArgCase{"set_ui_locale", R"({})",
                "invalid args `locale` for command `set_ui_locale`: command set_ui_locale missing required key locale"},
        ArgCase{"set_ui_locale", R"({"locale": 5})",
                "invalid args `locale` for command `set_ui_locale`: invalid type: integer, expected a string"},
        ArgCase{"set_ui_locale", R"({"locale": null})",
                "invalid args `locale` for command `set_ui_locale`: invalid type: null, expected a string"},
        ArgCase{"set_ui_locale", R"({"locale": "en"})", nullptr},
        ArgCase{"file_change_preview", R"({"path": "/tmp/a"})", nullptr},
        ArgCase{"file_change_preview", R"({"path": "/tmp/a", "backupId": null})", nullptr},
        ArgCase{"imap_connect", R"({"provider": "x", "address": "a@b", "password": "p"})", nullptr},
        ArgCase{
            "imap_connect", R"({"provider": "x", "address": "a@b", "password": "p", "imapPort": 70000})",
            "invalid args `imapPort` for command `imap_connect`: invalid value: integer out of range, expected u16"},
        ArgCase{"imap_connect", R"({"provider": "x", "address": "a@b", "password": "p", "imapPort": -1})",
                "invalid args `imapPort` for command `imap_connect`: invalid value: negative integer, expected u16"},
        // The first bad argument in table order is the one reported.
        ArgCase{"auth_login", R"({"password": 7})",
                "invalid args `email` for command `auth_login`: command auth_login missing required key email"},
        ArgCase{"chat_store_index", R"({"ids": ["a", 3]})",
                "invalid args `ids` for command `chat_store_index`: invalid type: integer, expected a string"},
        ArgCase{"lifecycle_task_progress", R"({"taskId": "t", "calls": -2, "stage": "s"})",
                "invalid args `calls` for command `lifecycle_task_progress`: invalid value: negative integer, expected "
                "u64"},
        ArgCase{"lifecycle_task_progress", R"({"taskId": "t", "calls": 1.5, "stage": "s"})",
                "invalid args `calls` for command `lifecycle_task_progress`: invalid type: floating point number, "
                "expected u64"},
        ArgCase{"panel_resize", R"({"width": 10.5, "height": 3})", nullptr},
        ArgCase{"api_request", R"({"method": "GET", "path": "/me"})", nullptr},
        ArgCase{"save_task_log", R"({"task": null})", nullptr},
        ArgCase{"save_task_log", R"({})",
                "invalid args `task` for command `save_task_log`: command save_task_log missing required key task"},
        ArgCase{
            "execute_tool", R"({"request": []})",
            "invalid args `request` for command `execute_tool`: invalid type: sequence, expected struct ToolRequest"},
        // The wake-word record also comes as its values in order; its own reader checks either form.
        ArgCase{"wake_word_set_settings", R"({"settings": [true, null, 70]})", nullptr},
        ArgCase{"auto_update_prepare", R"({"onEvent": {"id": 3}})", nullptr},
        ArgCase{"system_locale", R"(null)", nullptr}));

// The email is valid, so reading gets as far as the password, where a number stands in place of a
// string. The error may name the argument and the type it found, but not the value, because a
// mistyped password would otherwise travel on in the error text.
TEST(ArgumentReading, NeverEchoesTheValue) {
  const CommandSpec* spec = real_table().find("auth_login");
  auto read = CommandTable::read_args(*spec, Json::parse(R"({"email": "a@b", "password": 987654321})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().find("987654321"), std::string::npos) << read.error();
  EXPECT_NE(read.error().find("`password`"), std::string::npos);
}

// A null (imapHost) and a missing key (imapPort) look the same to a body: both come back without a
// value. A body therefore cannot tell whether the page sent null or left the key out.
TEST(ArgumentReading, OptionalValuesReachTheBodyAsAbsent) {
  const CommandSpec* spec = real_table().find("imap_connect");
  auto read = CommandTable::read_args(*spec, Json::parse(R"({"provider": "x", "address": "a", "password": "p",
                                                             "smtpPort": 465, "imapHost": null})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->optional_string("imapHost").has_value());
  EXPECT_FALSE(read->optional_port("imapPort").has_value());
  EXPECT_EQ(read->optional_port("smtpPort"), 465);
  EXPECT_EQ(read->string("password"), "p");
}

class CommandLayerTest : public ::testing::Test {
 protected:
  // The runtime is declared before the layer because the layer's constructor takes it. Members are
  // destroyed in reverse order, so the layer also goes first.
  Runtime runtime;
  CommandLayer layer{std::make_shared<CommandTable>(real_table()), runtime};

  // Turns the callback interface into a blocking call: the test thread waits on the future until
  // the reply arrives, on whichever thread that happens.
  CommandReply call(std::string_view name, Json args) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    // The callback shares ownership of the counter, so the counter lives as long as any copy of
    // the callback does.
    auto answers = std::make_shared<std::atomic<int>>(0);
    const bool handled = layer.invoke(name, std::move(args), CommandContext{"main"}, [&, answers](CommandReply reply) {
      // Only the first reply reaches the promise, since a second set_value would throw. Further
      // replies just raise the counter, and the check for 1 below reports them.
      if (answers->fetch_add(1) == 0) done.set_value(std::move(reply));
    });
    EXPECT_TRUE(handled);
    auto reply = future.get();
    EXPECT_EQ(answers->load(), 1);
    return reply;
  }
};

// The three commands stand for the three kinds: the first body must run on the calling thread, the
// other two away from it. Each body writes its own slot of seen, and call() returns only after the
// reply, so the slots are filled before they are compared.
TEST_F(CommandLayerTest, RunsEachKindAndAnswersOnce) {
  const auto caller = std::this_thread::get_id();
  std::thread::id seen[3];
  ASSERT_TRUE(layer.set_body("system_locale", [&](const CommandArgs&, const CommandContext&) -> CommandReply {
    seen[0] = std::this_thread::get_id();
    return Json("ru");
  }));
  ASSERT_TRUE(layer.set_body("auth_guest", [&](const CommandArgs&, const CommandContext&) -> CommandReply {
    seen[1] = std::this_thread::get_id();
    return Json(1);
  }));
  ASSERT_TRUE(layer.set_body("select_directory", [&](const CommandArgs& args, const CommandContext&) -> CommandReply {
    seen[2] = std::this_thread::get_id();
    // The call below sends an empty object, so defaultPath is absent and the reply is "none".
    return Json(args.optional_string("defaultPath").value_or("none"));
  }));
  EXPECT_EQ(call("system_locale", Json::object()).value(), "ru");
  EXPECT_EQ(call("auth_guest", Json::object()).value(), 1);
  EXPECT_EQ(call("select_directory", Json::object()).value(), "none");
  EXPECT_EQ(seen[0], caller);
  // A body that never ran would leave a default thread id, which also differs from the caller. The
  // reply values checked above rule that out.
  EXPECT_NE(seen[1], caller);
  EXPECT_NE(seen[2], caller);
}

// A missing argument does not make invoke return false: call() expects the command to count as
// handled, and the error text comes through the callback. The body must not start, which ran
// shows.
TEST_F(CommandLayerTest, ArgumentErrorsOfAsyncCommandsArriveAsReplies) {
  bool ran = false;
  layer.set_body("session_load", [&](const CommandArgs&, const CommandContext&) -> CommandReply {
    ran = true;
    return Json();
  });
  auto reply = call("session_load", Json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "invalid args `chatId` for command `session_load`: command session_load missing required key chatId");
  EXPECT_FALSE(ran);
}

TEST_F(CommandLayerTest, UnservedAndUnknownNamesAreNotHandled) {
  bool answered = false;
  auto sink = [&](CommandReply) { answered = true; };
  // The required locale is missing here as well, yet no argument error is sent: without a body the
  // call is simply not handled.
  EXPECT_FALSE(layer.invoke("set_ui_locale", Json::object(), {"main"}, sink));  // in the table, no body yet
  EXPECT_FALSE(layer.invoke("no_such_command", Json::object(), {"main"}, sink));
  EXPECT_FALSE(answered);
  // set_body reports refusal through its result: false for a name outside the table, true for the
  // first body of a command, and false again for a second body on the same command.
  EXPECT_FALSE(
      layer.set_body("no_such_command", [](const CommandArgs&, const CommandContext&) { return CommandReply(); }));
  EXPECT_TRUE(
      layer.set_body("set_ui_locale", [](const CommandArgs&, const CommandContext&) { return CommandReply(); }));
  EXPECT_FALSE(
      layer.set_body("set_ui_locale", [](const CommandArgs&, const CommandContext&) { return CommandReply(); }));
}

// The throw must end as a reply; if it were lost on the way, call() would wait on its future
// forever. Only the exception's own text is looked for, so the wording around it may change.
TEST_F(CommandLayerTest, AnExceptionInABodyBecomesAnErrorReply) {
  layer.set_body("auth_restore",
                 [](const CommandArgs&, const CommandContext&) -> CommandReply { throw std::runtime_error("boom"); });
  auto reply = call("auth_restore", Json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().get<std::string>().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace nivora
