// The two model commands through the application: the gateway on the fake backend, stops and releases.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/core/app.hpp"
#include "src/model/commands.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/backend/backend_fixture.hpp"
#include "tests/core/test_config.hpp"
#include "tests/model/fake_model.hpp"
#include "tests/model/scripted_model.hpp"
#include "tools/cancel.hpp"

namespace nivora::model {
namespace {

using namespace std::chrono_literals;

// Drives the commands `gateway_chat_completion` and `chat_completion` through App::dispatch
// against a fake backend. The fixture builds the shell and the App from the real config files and
// shares one CancelState between the App and the tests. A test scripts the server's reply, sends a
// request with call(), then compares the answer and often the server's request log. Several tests
// also check that the registry is empty afterwards, so that no call leaves an entry behind.
class ModelCommands : public backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    fake::install_model_gateway(*server, auth);
    app_json = test::read_text(test::source_dir() / "config/app.json");
    commands_json = test::read_text(test::source_dir() / "config/commands.json");
    caps_json = test::read_text(test::source_dir() / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json, commands_json, caps_json};
    auto context = generate_app_context(bundle);
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs with a null
    // app.
    ASSERT_TRUE(context) << context.error();
    // The shell takes its config from the context here, before the context is moved into the App.
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}));
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{});
    app->states().manage<backend::BackendState>(state);
    // The App gets the same registry object that the tests hold, so cancel_call() in a test
    // reaches the command, and size() shows what the command left.
    app->states().manage<tools::CancelState>(registry);
    register_model(*app);
  }

  // Turns the callback reply into a blocking call. The callback refers to the local promise, which
  // stays alive because get() waits for the reply. It must run once: with no reply the test hangs,
  // and a second set_value() would throw.
  CommandReply call(const std::string& name, Json request) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, Json{{"request", std::move(request)}},
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  // The base holds just the required fields. `extra` is merged at the top level, so
  // step({{"model", "smart"}}) adds a model, while a `messages` entry would replace the default
  // list whole.
  static Json step(Json extra = Json::object()) {
    Json request = {
        {"task_id", "task-1"}, {"call_id", "call-1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    request.update(extra);
    return request;
  }

  std::string app_json, commands_json, caps_json;  // the bundle's views point here
  platform::FakeShell shell;
  std::shared_ptr<tools::CancelState> registry = std::make_shared<tools::CancelState>();
  // Declared last and so destroyed first, while the shell, the registry and the config texts still
  // exist.
  std::unique_ptr<App> app;
};

TEST_F(ModelCommands, GatewayPostsTheStepAndPassesTheAccountingObjectThrough) {
  sign_in();
  fake::ChatReply reply;
  reply.content = "Готово";
  reply.reasoning = "думаю";
  // The arguments go out as a JSON object, and the page is expected to get them as text:
  // "{\"path\":\"a.txt\"}".
  reply.tool_calls = {{"c1", "read_file", Json{{"path", "a.txt"}}}};
  reply.finish_reason = "tool_calls";
  // The nested counts come back flat: 100 becomes input_tokens, 60 cached_input_tokens and 20
  // output_tokens.
  reply.usage = {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"prompt_tokens_details", {{"cached_tokens", 60}}}};
  reply.nivora = Json{{"task_credits_used", 3}, {"soft_limit_exceeded", false}};
  server->script("POST", "/v1/chat/completions", reply.response());
  auto answer = call("gateway_chat_completion", step());
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, Json::parse(R"({"content":"Готово","reasoning_content":"думаю","finish_reason":"tool_calls",
    "tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"}],"input_tokens":100,
    "cached_input_tokens":60,"output_tokens":20,"nivora":{"task_credits_used":3,"soft_limit_exceeded":false}})"));
  // The body is compared as text, so an extra key would fail the test. The step named no model,
  // and the command fills in "auto" and adds `stream` as false.
  const auto sent = server->requests().back();
  EXPECT_EQ(
      sent.body,
      R"({"call_id":"call-1","messages":[{"content":"hi","role":"user"}],"model":"auto","stream":false,"task_id":"task-1"})");
  EXPECT_EQ(registry->size(), 0u);
}

// The shapes the engine relies on, from the fixture its own tests read too; the step is the scripted model's.
TEST_F(ModelCommands, ContractFixtureStepAndErrorReachThePageAsRecorded) {
  sign_in();
  const Json fixture =
      Json::parse(test::read_text(test::source_dir() / "tests/fixtures/contract/gateway_chat_completion.json"));
  // The model holds two replies in order, so the same request sent twice gets first the step and
  // then the error.
  auto model = fake::ScriptedModel::from_json(Json::array({fixture["step"], fixture["errorStep"]}));
  ASSERT_TRUE(model) << model.error();
  fake::install_scripted_gateway(*server, auth, *model);
  auto answer = call("gateway_chat_completion", fixture["request"]);
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, fixture["reply"]);
  Json sent = server->requests().back().json();
  EXPECT_EQ(sent["stream"], false);
  // The command adds `stream` itself and the fixture's request lacks it, so it is checked above
  // and removed before the comparison.
  sent.erase("stream");
  EXPECT_EQ(sent, fixture["request"]);

  auto failed = call("gateway_chat_completion", fixture["request"]);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), fixture["errorReply"]);
}

// A limit of 0 must still be sent: what counts is whether the field was given, not whether it is
// non-zero. The second call falls through to the plain "ok" reply, which has no accounting object,
// so the key must be missing from the answer too.
TEST_F(ModelCommands, GatewaySendsToolsModelAndLimitOnlyWhenGiven) {
  sign_in();
  ASSERT_TRUE(call("gateway_chat_completion",
                   step({{"tools", {{{"type", "function"}}}}, {"model", "smart"}, {"max_tokens", 0}})));
  EXPECT_EQ(
      server->requests().back().json(),
      Json::parse(R"({"call_id":"call-1","max_tokens":0,"messages":[{"content":"hi","role":"user"}],"model":"smart",
              "stream":false,"task_id":"task-1","tools":[{"type":"function"}]})"));
  auto plain = call("gateway_chat_completion", step());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("nivora"));
}

TEST_F(ModelCommands, GatewayBadResponsesCarryTheReplyKeys) {
  sign_in();
  Json wide = Json::object();
  // Makes 25 keys, "a" to "y", to go past the limit on reported keys.
  for (char c = 'a'; c < 'a' + 25; ++c) wide[std::string(1, c)] = 1;
  struct Case {
    Json reply;
    const char* message;
    Json keys;
  };
  // Only "a" to "t" are expected back, so the list is cut at 20 keys.
  Json first20 = Json::array();
  for (char c = 'a'; c < 'a' + 20; ++c) first20.push_back(std::string(1, c));
  // The keys are reported in sorted order, hence "error" before "id", and an array reply has none
  // to report. The last case does have a message, yet its unsupported content gives the same
  // `no_message` reason and differs only in the text.
  for (const auto& c : {Case{Json{{"id", "x"}, {"error", "e"}}, "В ответе API нет choices[0].message", {"error", "id"}},
                        Case{wide, "В ответе API нет choices[0].message", first20},
                        Case{Json::array({1}), "В ответе API нет choices[0].message", Json::array()},
                        Case{Json::parse(R"({"choices":[{"message":{"content":5}}]})"),
                             "Неподдерживаемый формат content в ответе модели",
                             {"choices"}}}) {
    server->script("POST", "/v1/chat/completions", fake::FakeResponse::json(200, c.reply));
    auto answer = call("gateway_chat_completion", step());
    ASSERT_FALSE(answer);
    // The status is 0 although the server answered 200, because the failure lies in the reply's
    // shape and not in HTTP.
    EXPECT_EQ(answer.error(), (Json{{"code", "bad_response"},
                                    {"message", c.message},
                                    {"status", 0},
                                    {"details", {{"keys", c.keys}, {"reason", "no_message"}}}}));
  }
}

TEST_F(ModelCommands, GatewayBackendErrorsPassThrough) {
  // Sent before sign_in(), so this call has to fail with 401; the scripted 402 below needs a
  // signed-in account.
  auto signed_out = call("gateway_chat_completion", step());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error()["code"], "unauthorized");
  EXPECT_EQ(signed_out.error()["status"], 401);
  sign_in();
  server->script("POST", "/v1/chat/completions",
                 fake::FakeResponse::error(402, "insufficient_credits", "Нет кредитов"));
  auto credits = call("gateway_chat_completion", step());
  ASSERT_FALSE(credits);
  EXPECT_EQ(credits.error()["code"], "insufficient_credits");
  EXPECT_EQ(credits.error()["status"], 402);
}

TEST_F(ModelCommands, ACancelBeforeTheStepStartsSendsNothing) {
  sign_in();
  server->clear_requests();
  // The cancel comes before any call with this id exists. The registry must remember it until the
  // step arrives, and the step must then use up the entry, as the final size of 0 shows.
  tools::cancel_call(*registry, "call-1");
  auto answer = call("gateway_chat_completion", step());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            (Json{{"code", "cancelled"}, {"message", "Запрос к модели остановлен пользователем"}, {"status", 0}}));
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 0u);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(ModelCommands, ACancelDuringASlowGatewayStepAnswersWithin200Ms) {
  sign_in();
  fake::ChatReply slow;
  // Far longer than the 200 ms limit, so the test can pass only if the cancel interrupts the wait.
  slow.delay = 10s;
  server->script("POST", "/v1/chat/completions", slow.response());
  std::chrono::steady_clock::time_point stopped_at;
  // Waits until the server has logged the request, so that the cancel hits a step in flight and
  // not one that has yet to start.
  std::thread stopper([&] {
    while (server->count("POST", "/v1/chat/completions") == 0) std::this_thread::sleep_for(5ms);
    stopped_at = std::chrono::steady_clock::now();
    tools::cancel_call(*registry, "call-1");
  });
  auto answer = call("gateway_chat_completion", step());
  const auto answered_at = std::chrono::steady_clock::now();
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread ends the process. The join also makes stopped_at readable here without a race.
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["code"], "cancelled");
  EXPECT_LT(answered_at - stopped_at, 200ms);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(ModelCommands, OwnKeyCommandAnswersTheReplyOrTheText) {
  // This endpoint answers 400 to a request with `tools`, and the request below has them. Getting
  // "ok" therefore means that the command asked again without tools.
  fake::install_chat_endpoint(*server, "/own", fake::ToolsPolicy::reject);
  Json request = {
      {"base_url", server->url("/own")},   {"api_key", "k"},     {"model", "m"}, {"messages", Json::array()},
      {"tools", {{{"type", "function"}}}}, {"call_id", "byok-1"}};
  auto answer = call("chat_completion", request);
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ((*answer)["content"], "ok");
  EXPECT_FALSE(answer->contains("nivora"));
  EXPECT_EQ(registry->size(), 0u);
  tools::cancel_call(*registry, "byok-1");
  // This command's errors are plain strings, where the gateway command gives objects with a code
  // and a status.
  EXPECT_EQ(call("chat_completion", request).error(), "Запрос к модели остановлен пользователем");
  request.erase("model");
  EXPECT_EQ(call("chat_completion", request).error(),
            "invalid args `request` for command `chat_completion`: missing field `model`");
}

}  // namespace
}  // namespace nivora::model
