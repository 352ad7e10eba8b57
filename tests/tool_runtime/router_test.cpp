// The tool call command and the router: request reading, the stop gate, routing by name, the race.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "src/core/app.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/routes.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tests/core/test_config.hpp"
#include "tests/tools/temp_data.hpp"

namespace nivora {
namespace {

class RouterTest : public tools::test::TempDataTest {
 protected:
  void SetUp() override {
    TempDataTest::SetUp();
    app_json = test::read_text(test::source_dir() / "config/app.json");
    commands_json = test::read_text(test::source_dir() / "config/commands.json");
    caps_json = test::read_text(test::source_dir() / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json, commands_json, caps_json};
    auto context = generate_app_context(bundle);
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(shell.build(*context, {}, {}).has_value());
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{});
    register_tool_runtime(*app);
  }
  void TearDown() override {
    app.reset();
    TempDataTest::TearDown();
  }

  CommandReply call(const std::string& name, Json args) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }
  Json execute(Json request) {
    auto reply = call("execute_tool", {{"request", std::move(request)}});
    EXPECT_TRUE(reply.has_value()) << reply.error().dump();
    return reply.value_or(Json());
  }

  std::string app_json, commands_json, caps_json;  // the bundle refers to these
  platform::FakeShell shell;
  std::unique_ptr<App> app;
};

TEST_F(RouterTest, RoutesByExactName) {
  EXPECT_EQ(execute({{"name", "calc"}, {"args", {{"expression", "2*3"}}}})["ok"], true);
  EXPECT_EQ(execute({{"name", "Calc"}, {"args", Json::object()}}).dump(),
            R"({"error":"Неизвестный tool: Calc","ok":false})");
  // Routes whose subsystem is not connected answer the same unknown-tool error.
  for (const char* name : {"browser_open", "video_setup", "excel_read", "word_read"}) {
    EXPECT_EQ(execute({{"name", name}})["error"], std::string("Неизвестный tool: ") + name);
  }
  // The mail family is connected; an unknown name of its shape stays unknown.
  EXPECT_EQ(execute({{"name", "email_read"}})["error"], "needs_connection: Почта не подключена: вызови email_connect");
  EXPECT_EQ(execute({{"name", "email_connect"}})["error"], "Неизвестный tool: email_connect");
  // The computer and UI families are connected: without an X11 display they say what they need.
  ::unsetenv("DISPLAY");
  for (const char* name : {"mouse_move", "ui_tree"}) {
    EXPECT_TRUE(execute({{"name", name}})["error"].get<std::string>().starts_with("Управление компьютером работает только в сеансе X11"));
  }
  EXPECT_EQ(execute({{"name", "read_pdf"}, {"args", {{"ocr", true}}}})["error"], "Неизвестный tool: read_pdf");
}

TEST_F(RouterTest, ReplyKeysInFieldOrder) {
  auto reply = call("execute_tool", {{"request", {{"name", "vat_calc"}, {"args", Json::object()}}}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump().rfind(R"({"error":)", 0), 0u);  // the layer's Json sorts; the order lives in to_json
  EXPECT_EQ(tools::ToolReply::failure("x").to_json().dump(), R"({"ok":false,"error":"x"})");
}

TEST_F(RouterTest, StopBeforeTheCallAnswersAtOnceAndRunsNothing) {
  ASSERT_TRUE(call("cancel_tool", {{"callId", "c1"}}).has_value());
  const auto file = work / "kept.txt";
  tools::test::write_file(file, "x");
  auto reply = execute({{"name", "delete_file"}, {"args", {{"path", file.string()}}}, {"call_id", "c1"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "Выполнение остановлено пользователем; ожидание результата прервано");
  // The router's gate kept the tool from running; its task ends soon after the answer.
  auto registry = app->states().get<CancelState>();
  for (int i = 0; i < 2000 && registry->size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(call("cancel_tool", {{"callId", "never-runs"}}).value(), Json());
}

TEST_F(RouterTest, GateTestsTheStopBeforeTheGuard) {
  tools::CancelState registry;
  tools::cancel_call(registry, "g");
  auto token = tools::cancel_register(registry, "g");
  ToolRequest request{"calc", Json::object(), "", "g", std::nullopt, std::nullopt};
  EXPECT_EQ(*cancel_gate(request, &token)->error, "Выполнение остановлено пользователем; действие не запускалось");
  EXPECT_EQ(*cancel_gate(request, nullptr)->error,
            "Рабочая папка недоступна: корень не передан. Действие требует подтверждения пользователя.");
  request.workspace_guard = work.string();
  EXPECT_FALSE(cancel_gate(request, nullptr).has_value());
}

TEST_F(RouterTest, RequestReading) {
  auto parsed = parse_tool_request(Json::parse(R"(["calc", {"expression": "1"}, null, "id", "t", null])"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(tool_call_label(*parsed), "tool calc call=id task=t");
  EXPECT_EQ(tool_call_label(*parse_tool_request({{"name", "x"}})), "tool x call= task=");
  EXPECT_TRUE(parse_tool_request({{"name", "x"}})->args.is_null());
  const std::pair<Json, std::string> errors[] = {
      {Json::object(), "missing field `name`"},
      {{{"name", nullptr}}, "invalid type: null, expected a string for field `name`"},
      {{{"name", "x"}, {"call_id", 5}}, "invalid type: number, expected a string for field `call_id`"},
      {"text", "invalid type: string, expected struct ToolRequest"},
  };
  for (const auto& [value, reason] : errors) EXPECT_EQ(parse_tool_request(value).error(), reason) << value.dump();
  auto rejected = call("execute_tool", {{"request", Json::object()}});
  EXPECT_EQ(rejected.error(), "invalid args `request` for command `execute_tool`: missing field `name`");
}

TEST_F(RouterTest, FileChangePreviewCommand) {
  const auto file = work / "new.txt";
  tools::test::write_file(file, "a\nb\n");
  auto reply = call("file_change_preview", {{"path", file.string()}, {"backupId", nullptr}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ((*reply)["added"], 2);
  EXPECT_EQ(call("file_change_preview", {{"path", file.string()}, {"backupId", "x"}}).error(),
            "Резервная копия x не найдена");
}

// The request and reply shapes the engine relies on, from the fixture its own tests read too.
TEST_F(RouterTest, ContractFixtureRequestsGetTheirReplies) {
  auto text = test::read_text(test::source_dir() / "tests/fixtures/contract/execute_tool.json");
  const std::string folder = work.string();
  for (std::size_t at = text.find("${dir}"); at != std::string::npos; at = text.find("${dir}", at + folder.size())) {
    text.replace(at, 6, folder);
  }
  const Json fixture = Json::parse(text);
  EXPECT_EQ(execute(fixture["request"]), fixture["reply"]);
  EXPECT_EQ(test::read_text(work / "note.txt"), "Привет из задачи");

  const Json refused = execute(fixture["refused"]["request"]);
  EXPECT_EQ(refused["ok"], fixture["refused"]["reply"]["ok"]);
  EXPECT_TRUE(refused["error"].is_string());
  EXPECT_FALSE(std::filesystem::exists("/etc/nivora-contract.txt"));
}

TEST(Routes, EveryRouteNameIsListedOnce) {
  std::set<std::string_view> names;
  const auto& routes = core_routes();
  for (auto table : {routes.application, routes.office}) {
    for (const auto& r : table) EXPECT_TRUE(names.insert(r.name).second) << r.name;
  }
  EXPECT_EQ(names.size(), 19u + 9u);
}

}  // namespace
}  // namespace nivora
