// The scripted model: steps taken in order or by their predicates, repeats, errors, delays and the default.
#include <gtest/gtest.h>

#include "tests/model/scripted_model.hpp"

namespace nivora::fake {
namespace {

// Calls ScriptedModel and its two free functions directly with hand-built requests, so no server
// or account takes part. The helpers build a request with a chosen call id and last message, and
// read the reply text back to show which step answered. Because an answer can use up a step, the
// order of the answer calls is part of what is tested.
FakeRequest post(const Json& body) {
  FakeRequest request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.body = body.dump();
  return request;
}

// The greeting sits only in the first message and last goes into the closing tool message, so
// predicates on the last message and on any message can give different results.
Json body(const std::string& call_id, const std::string& last, bool tools = true) {
  Json request = {
      {"task_id", "t"},
      {"call_id", call_id},
      {"model", "auto:plus"},
      {"messages",
       {{{"role", "user"}, {"content", "Задача пользователя:\nпривет"}}, {{"role", "tool"}, {"content", last}}}}};
  if (tools) request["tools"] = Json::array({{{"type", "function"}}});
  return request;
}

// Meant for completions only: an error body has no choices, and reading its content as a string
// would throw.
std::string content_of(const FakeResponse& response) {
  return Json::parse(response.body)["choices"][0]["message"]["content"].get<std::string>();
}

TEST(ScriptedModel, PredicatesOfTheRequest) {
  // The braced pairs in a row become one JSON object, and Json() is null, which stands for a step
  // without when. The unknown_key row already fails the kind check, because its value is a number
  // and not a string.
  struct Case {
    Json when;
    bool matches;
  } cases[] = {
      {Json(), true},
      {{{"call_id_suffix", "-2"}}, true},
      {{{"call_id_suffix", "-3"}}, false},
      {{{"task_id", "t"}, {"model", "auto:plus"}}, true},
      {{{"model", "auto:flash"}}, false},
      {{{"has_tools", true}}, true},
      {{{"has_tools", false}}, false},
      {{{"last_role", "tool"}}, true},
      {{{"last_contains", "файл записан"}}, true},
      {{{"last_contains", "привет"}}, false},
      {{{"any_contains", "привет"}}, true},
      {{{"unknown_key", 1}}, false},
  };
  const Json request = body("t-2", R"({"ok":true,"note":"файл записан"})");
  for (const auto& c : cases) EXPECT_EQ(scripted_request_matches(c.when, request), c.matches) << c.when.dump();
}

TEST(ScriptedModel, StepsAreTakenInOrderByPredicateAndRepeatingOnesStay) {
  // The repeating triage step comes first but needs its suffix, so other call ids pass over it to
  // the steps below.
  auto model = ScriptedModel::from_json(Json::parse(R"([
    {"when": {"call_id_suffix": "-triage"}, "repeat": true, "reply": {"content": "triage"}},
    {"reply": {"content": "first"}},
    {"when": {"last_role": "tool"}, "reply": {"content": "after tool"}},
    {"reply": {"content": "third"}, "delay_ms": 250}
  ])"));
  ASSERT_TRUE(model) << model.error();
  auto& m = **model;
  EXPECT_EQ(content_of(m.answer(post(body("t-triage", "x")))), "triage");
  EXPECT_EQ(content_of(m.answer(post(body("t-1", "x")))), "first");
  // Asking again for triage gives the same text, although the step named "first" has been used in
  // between.
  EXPECT_EQ(content_of(m.answer(post(body("t-triage", "x")))), "triage");
  // Both remaining single-use steps fit this request; the earlier one wins.
  EXPECT_EQ(content_of(m.answer(post(body("t-2", "x")))), "after tool");
  const auto delayed = m.answer(post(body("t-3", "x")));
  EXPECT_EQ(content_of(delayed), "third");
  // answer only reports the delay, so the test does not wait 250 ms.
  EXPECT_EQ(delayed.delay.count(), 250);
  EXPECT_EQ(m.remaining(), 0u);
  // The triage step is still available but its suffix does not fit "t-4", so the default reply is
  // given.
  EXPECT_EQ(content_of(m.answer(post(body("t-4", "x")))), "ok");
}

TEST(ScriptedModel, ErrorsCarryStatusCodeAndDetails) {
  auto model = ScriptedModel::from_json(Json::parse(R"([
    {"error": {"status": 429, "code": "rate_limited", "message": "Подождите", "details": {"retryAfterSeconds": 3}}}
  ])"));
  ASSERT_TRUE(model);
  const auto response = (*model)->answer(post(body("t-1", "x")));
  EXPECT_EQ(response.status, 429);
  // Both sides are parsed, so key order does not matter, but an extra or missing field would fail.
  EXPECT_EQ(
      Json::parse(response.body),
      Json::parse(R"({"error":{"code":"rate_limited","message":"Подождите","details":{"retryAfterSeconds":3}}})"));
}

TEST(ScriptedModel, BadScriptsAreRefusedWithTheStep) {
  // In turn: an object instead of a list, a step with both outcomes, a step with neither, and a
  // when that is not an object.
  for (const char* text :
       {R"({"reply": {}})", R"([{"reply": {}, "error": {}}])", R"([{}])", R"([{"when": 1, "reply": {}}])"}) {
    auto model = ScriptedModel::from_json(Json::parse(text));
    EXPECT_FALSE(model) << text;
  }
  // Steps are counted from zero, so the bad second entry is reported as step 1.
  EXPECT_EQ(ScriptedModel::from_json(Json::parse(R"([{"reply": {}}, 5])")).error(), "model step 1 is not an object");
}

TEST(ScriptedModel, ReplyBodyCarriesCallsUsageAndAccounting) {
  // The first call has an object as arguments and comes out as compact JSON text. The second has a
  // broken string and no id, and both must come through as they are.
  const Json reply = Json::parse(R"({"content": "", "finish_reason": "tool_calls",
    "tool_calls": [{"id": "c1", "name": "write_file", "arguments": {"path": "a"}}, {"name": "x", "arguments": "{bad"}],
    "input_tokens": 5, "output_tokens": 2, "reasoning_tokens": 1, "nivora": {"task_credits_used": 4}})");
  const Json out = scripted_reply_body(reply);
  EXPECT_EQ(out["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(out["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"path":"a"})");
  EXPECT_EQ(out["choices"][0]["message"]["tool_calls"][1]["function"]["arguments"], "{bad");
  EXPECT_FALSE(out["choices"][0]["message"]["tool_calls"][1].contains("id"));
  EXPECT_EQ(out["usage"]["prompt_tokens"], 5);
  EXPECT_EQ(out["usage"]["completion_tokens_details"]["reasoning_tokens"], 1);
  EXPECT_EQ(out["nivora"]["task_credits_used"], 4);
}

}  // namespace
}  // namespace nivora::fake
