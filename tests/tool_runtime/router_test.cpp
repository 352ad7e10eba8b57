// The tool call command and the router: request reading, the stop gate, routing through the tool
// registry, the stop's answer, and the one pool thread a call holds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "src/core/app.hpp"
#include "src/core/runtime.hpp"
#include "src/platform/fake/fake_shell.hpp"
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
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}).has_value());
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
            R"({"code":"unknown_tool","error":"Неизвестный tool: Calc","ok":false})");
  // The browser tools are connected: a chat without a browser is told to open one first.
  EXPECT_EQ(execute({{"name", "browser_click"}, {"browser_session_id", "chat"}})["error"],
            "Браузер ещё не открыт. Сначала вызови browser_open");
  // The office and conversion tools are registered: their own argument checks answer before any program runs.
  for (const char* name : {"word_edit", "excel_apply"}) {
    EXPECT_EQ(execute({{"name", name}, {"args", Json::object()}})["error"], "Нужен непустой массив operations");
  }
  EXPECT_EQ(execute({{"name", "convert_file"}, {"args", Json::object()}})["error"],
            "Нужен path — файл или папка (или paths — список файлов)");
  EXPECT_TRUE(execute({{"name", "convert_document"}, {"args", Json::object()}})["error"].get<std::string>().starts_with(
      "Нужен строковый аргумент path"));
  // The mail family is connected; an unknown name of its shape stays unknown.
  EXPECT_EQ(execute({{"name", "email_read"}})["error"], "needs_connection: Почта не подключена: вызови email_connect");
  EXPECT_EQ(execute({{"name", "email_connect"}})["error"], "Неизвестный tool: email_connect");
  // The computer and UI families are connected: without an X11 display they say what they need.
  ::unsetenv("DISPLAY");
  for (const char* name : {"mouse_move", "ui_tree"}) {
    EXPECT_TRUE(execute({{"name", name}})["error"].get<std::string>().starts_with(
        "Управление компьютером работает только в сеансе X11"));
  }
  // The vision and video tools reach their bodies; read_pdf goes to recognition only with `ocr` true.
  EXPECT_EQ(execute({{"name", "read_pdf"}, {"args", {{"ocr", true}}}})["error"],
            "Нужен строковый аргумент path, пришло: ничего");
  EXPECT_EQ(execute({{"name", "look_at_image"}, {"args", Json::object()}})["error"],
            "Нужен аргумент question: что именно найти или прочитать на снимке или изображении");
  EXPECT_EQ(execute({{"name", "look_at_screen"}, {"args", {{"question", "где?"}}}})["error"],
            "Чтение изображений моделью доступно только в приложении с аккаунтом НИВОРЫ");
  EXPECT_EQ(execute({{"name", "video_status"}})["data"]["ready"], false);
  EXPECT_TRUE(execute({{"name", "video_setup"}})["error"].get<std::string>().starts_with(
      "Эта сборка НИВОРЫ не ставит компонент для видео"));
  EXPECT_TRUE(
      execute({{"name", "video_preview"}, {"args", {{"path", "/nowhere"}}}})["error"].get<std::string>().starts_with(
          "Компонент для видео не установлен или устарел"));
}

TEST_F(RouterTest, TheReplyTheBridgeSends) {
  auto reply = call("execute_tool", {{"request", {{"name", "vat_calc"}, {"args", Json::object()}}}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["code"], "failed");
  EXPECT_EQ(reply_envelope(reply).rfind(R"({"ok":true,"value":{"code":"failed","error":)", 0), 0u)
      << reply_envelope(reply);
  EXPECT_EQ(reply_envelope(command_error("нет")), R"({"ok":false,"error":"нет"})");
  // A text that is not UTF-8 is replaced in the envelope, never an exception on the bridge.
  EXPECT_EQ(reply_envelope(Json("a\xff")), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
  // A body's own JSON text goes in as it is.
  EXPECT_EQ(reply_envelope(raw_json(R"([{"id":"a"},{"id":"b"}])")), R"({"ok":true,"value":[{"id":"a"},{"id":"b"}]})");
}

TEST_F(RouterTest, StopBeforeTheCallAnswersAtOnceAndRunsNothing) {
  ASSERT_TRUE(call("cancel_tool", {{"callId", "c1"}}).has_value());
  const auto file = work / "kept.txt";
  tools::test::write_file(file, "x");
  auto reply = execute({{"name", "delete_file"}, {"args", {{"path", file.string()}}}, {"call_id", "c1"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "Выполнение остановлено пользователем; ожидание результата прервано");
  EXPECT_EQ(reply["code"], "stopped");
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
  const auto& tools = *core_tool_registry();
  ToolRequest request{"calc", Json::object(), "", "g", std::nullopt, std::nullopt};
  EXPECT_EQ(*cancel_gate(tools, request, &token)->error,
            "Выполнение остановлено пользователем; действие не запускалось");
  EXPECT_EQ(cancel_gate(tools, request, &token)->code, tools::ToolCode::stopped);
  const auto refused = cancel_gate(tools, request, nullptr);
  EXPECT_EQ(*refused->error,
            "Рабочая папка недоступна: корень не передан. Действие требует подтверждения пользователя.");
  EXPECT_EQ(refused->code, tools::ToolCode::outside_workspace);
  request.workspace_guard = work.string();
  EXPECT_FALSE(cancel_gate(tools, request, nullptr).has_value());
  // The guard tests the arguments the tool registered as paths, and no others.
  request = ToolRequest{"business_days", {{"from", "2024-01-01"}, {"to", "2024-02-01"}}, work.string(), {}, {}, {}};
  EXPECT_FALSE(cancel_gate(tools, request, nullptr).has_value());
  request =
      ToolRequest{"copy_file", {{"from", "/etc/hostname"}, {"to", (work / "h").string()}}, work.string(), {}, {}, {}};
  EXPECT_TRUE(cancel_gate(tools, request, nullptr)->error->starts_with("Путь /etc/hostname указывает за пределы"));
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
  EXPECT_EQ(refused["code"], fixture["refused"]["reply"]["code"]);
  EXPECT_TRUE(refused["error"].is_string());
  EXPECT_FALSE(std::filesystem::exists("/etc/nivora-contract.txt"));
}

// ---- the threads a call holds --------------------------------------------------------------------

// A tool that holds its thread until the test lets go, counting the calls in it at once.
struct Holder {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most_inside = 0;
  bool released = false;

  void enter() {
    std::unique_lock lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    --inside;
  }
  // True when `count` calls are inside; the limit only ends a failing test.
  bool wait_inside(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};
Holder* g_holder = nullptr;

Json held_tool(const Json&) {
  g_holder->enter();
  return "done";
}

class ToolCallThreads : public ::testing::Test {
 protected:
  static constexpr int kCalls = 32;

  void SetUp() override {
    auto table = CommandTable::from_json(test::config("commands.json"));
    ASSERT_TRUE(table.has_value()) << table.error();
    layer = std::make_unique<CommandLayer>(std::make_shared<const CommandTable>(std::move(*table)), runtime);
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->add({"held", {}, tools::plain_value(held_tool)});
    register_execute_tool(*layer, ToolCallEnvironment{cancels, registry, nullptr});
    // A quick command beside the tool calls.
    ASSERT_TRUE(layer->set_body("trace_note",
                                [](const CommandArgs&, const CommandContext&) -> CommandReply { return "quick"; }));
    g_holder = &holder;
  }
  void TearDown() override {
    holder.release();  // a failing test lets its calls go before the pools end
    g_holder = nullptr;
  }

  std::future<CommandReply> invoke(const std::string& name, Json args) {
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto future = done->get_future();
    EXPECT_TRUE(layer->invoke(name, std::move(args), CommandContext{"main"},
                              [done](CommandReply reply) { done->set_value(std::move(reply)); }));
    return future;
  }
  std::future<CommandReply> held_call(const std::string& id) {
    return invoke("execute_tool", {{"request", {{"name", "held"}, {"call_id", id}}}});
  }

  // The blocking pool has exactly as many threads as there are calls.
  Runtime runtime{RuntimeSizes{.blocking_max = kCalls}};
  tools::CancelState cancels;
  std::unique_ptr<CommandLayer> layer;
  Holder holder;
};

TEST_F(ToolCallThreads, ThirtyTwoSlowCallsOnThirtyTwoThreadsRunInOneRound) {
  std::vector<std::future<CommandReply>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(held_call("c" + std::to_string(i)));
  // Each call holds one thread: all of them are inside the tool together, none waits for a thread.
  ASSERT_TRUE(holder.wait_inside(kCalls)) << "calls inside at once: " << holder.most_inside;
  // A quick command is answered while every tool call is still running.
  auto quick = invoke("trace_note", {{"scope", "s"}, {"message", "m"}});
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(quick.get().value(), "quick");
  for (auto& call : calls) EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  holder.release();
  for (auto& call : calls) EXPECT_EQ(call.get().value(), Json({{"data", "done"}, {"ok", true}}));
  EXPECT_EQ(holder.most_inside, kCalls);
}

TEST_F(ToolCallThreads, AStopAnswersAtOnceWhileTheToolRunsOn) {
  auto call = held_call("s");
  ASSERT_TRUE(holder.wait_inside(1));
  tools::cancel_call(cancels, "s");
  // The stop's answer comes from the stopping thread; the tool is still inside.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto reply = call.get().value();
  EXPECT_EQ(reply["code"], "stopped");
  EXPECT_EQ(reply["error"], "Выполнение остановлено пользователем; ожидание результата прервано");
  // The call's entry stays while the tool runs (a second stop finds it), and goes when it ends.
  EXPECT_EQ(cancels.size(), 1u);
  holder.release();
  for (int i = 0; i < 2000 && cancels.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cancels.size(), 0u);
}

// ---- what a reply may carry ----------------------------------------------------------------------

Json not_utf8_tool(const Json&) {
  return Json{{"sheet_names", {"Лист\xFF"}}, {"cell\xC3(", "a\xE2\x82"}};
}
Json throwing_tool(const Json&) {
  throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF");
}

TEST(ToolReplies, BytesThatAreNotUtf8AreReplacedAndNoLibraryTextIsTheError) {
  Runtime runtime{RuntimeSizes{.blocking_max = 2}};
  tools::CancelState cancels;
  auto table = CommandTable::from_json(test::config("commands.json"));
  ASSERT_TRUE(table.has_value()) << table.error();
  CommandLayer layer(std::make_shared<const CommandTable>(std::move(*table)), runtime);
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->add({"not_utf8", {}, tools::plain_value(not_utf8_tool)});
  registry->add({"throwing", {}, tools::plain_value(throwing_tool)});
  register_execute_tool(layer, ToolCallEnvironment{cancels, registry, nullptr});
  auto call = [&](const std::string& name) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    EXPECT_TRUE(layer.invoke("execute_tool", {{"request", {{"name", name}}}}, CommandContext{"main"},
                             [&done](CommandReply reply) { done.set_value(std::move(reply)); }));
    return future.get();
  };
  const CommandReply replaced = call("not_utf8");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().dump();
  EXPECT_EQ(replaced->dump(),
            "{\"data\":{\"cell\uFFFD(\":\"a\uFFFD\uFFFD\",\"sheet_names\":[\"Лист\uFFFD\"]},\"ok\":true}");
  const CommandReply thrown = call("throwing");
  ASSERT_FALSE(thrown.has_value());
  const std::string text = thrown.error().dump();
  EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  EXPECT_NE(text.find("Инструмент завершился внутренней ошибкой"), std::string::npos) << text;
}

}  // namespace
}  // namespace nivora
