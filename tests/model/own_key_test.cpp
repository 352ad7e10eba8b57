// The own-key chat completion against fake OpenAI-compatible endpoints: body, retries, fallback, stops.
#include <gtest/gtest.h>

#include <thread>

#include "src/model/own_key.hpp"
#include "tests/model/fake_model.hpp"
#include "tools/cancel.hpp"

namespace nivora::model {
namespace {

using fake::FakeResponse;
using namespace std::chrono_literals;

// Runs request_model_api_completion against a local fake backend and checks both ends of the
// exchange: the reply or error text the caller gets and the requests the server recorded. The
// fixture gives its tests a fresh backend with two chat endpoints, one accepting tools and one
// rejecting them. A test queues replies for a path with server->script, and once the queue is used
// up the installed endpoint answers again. Waits between attempts go through the Interrupt handed
// to the call, so most tests record them, while the slower stop tests use a real cancel registry
// and a second thread.
class OwnKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeBackend::start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use server without
    // a null check.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    fake::install_chat_endpoint(*server, "/v1", fake::ToolsPolicy::accept);
    fake::install_chat_endpoint(*server, "/no-tools", fake::ToolsPolicy::reject);
  }

  // Tools are left out unless asked for, because they change the control flow: with tools, a 404
  // or 422 leads to another request without them.
  ModelRequest request(std::string prefix = "/v1", bool with_tools = false) {
    ModelRequest r;
    r.base_url = server->url(prefix);
    r.api_key = "  sk-test  ";
    r.model = "m1";
    r.messages = {Json{{"role", "user"}, {"content", "hi"}}};
    if (with_tools) r.tools = {Json{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
    return r;
  }

  // Pauses are recorded, not slept, unless the test wants real waits.
  Interrupt recording() {
    Interrupt interrupt;
    // Returning false says the wait ended without a stop, so the next attempt goes ahead. The
    // lambda writes to the fixture through this, so the Interrupt must not outlive the test.
    interrupt.pause = [this](std::chrono::milliseconds wait) {
      pauses.push_back(wait);
      return false;
    };
    return interrupt;
  }

  std::unique_ptr<fake::FakeBackend> server;
  // Waits in the order they were asked for. One entry stands between two attempts, so the number
  // of attempts is pauses.size() + 1 when no fallback took place.
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(OwnKey, SendsTheSortedBodyWithTheTrimmedKey) {
  auto r = request("/v1", true);
  // The extra slashes must be cut before the endpoint path is appended, or the recorded path would
  // not be /v1/chat/completions.
  r.base_url += "///";
  // Zero is a set value and must appear in the body.
  // BlankKeySendsNoAuthorizationAndNoToolsNoToolChoice covers the unset case, where the field is
  // left out.
  r.max_tokens = 0;
  r.messages = {Json::parse(R"({"role":"user","content":"hi","b":1,"a":2})")};
  auto reply = request_model_api_completion(r, recording());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->content, "ok");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The raw text is compared, so key order counts at each level: the message given as role,
  // content, b, a must go out as a, b, content, role. The temperature of 0.1 and tool_choice are
  // added by the call, since the request sets neither.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":0,"messages":[{"a":2,"b":1,"content":"hi","role":"user"}],"model":"m1","temperature":0.1,)"
            R"("tool_choice":"auto","tools":[{"function":{"name":"read_file"},"type":"function"}]})");
}

TEST_F(OwnKey, BlankKeySendsNoAuthorizationAndNoToolsNoToolChoice) {
  auto r = request();
  // A key of only whitespace trims to nothing, and the header must then be absent altogether
  // rather than sent as a bare "Bearer".
  r.api_key = " \t ";
  ASSERT_TRUE(request_model_api_completion(r, recording()));
  const auto sent = server->requests().at(0);
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_FALSE(sent.json().contains("tools"));
  EXPECT_FALSE(sent.json().contains("tool_choice"));
  EXPECT_FALSE(sent.json().contains("max_tokens"));
}

TEST_F(OwnKey, DoubledPathIsRequestedAsGiven) {
  auto r = request();
  // A base URL that already holds the endpoint path gets it appended again. SetUp installs nothing
  // at the doubled path, so the call fails, and the recorded path shows that no repair was tried.
  r.base_url = server->url("/v1/chat/completions");
  auto reply = request_model_api_completion(r, recording());
  ASSERT_FALSE(reply);
  EXPECT_EQ(server->requests().at(0).path, "/v1/chat/completions/chat/completions");
}

TEST_F(OwnKey, ThreeTooManyRequestsGiveTheThirdMessageAfterTwoWaits) {
  // The three messages differ so that the error shows which attempt it came from. A fourth request
  // would reach the installed endpoint and succeed, so an extra retry would fail the test.
  for (const char* message : {"first", "second", "third"}) {
    server->script("POST", "/v1/chat/completions", fake::model_error(429, message));
  }
  auto reply = request_model_api_completion(request(), recording());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Model API 429 Too Many Requests: third");
  // The wait doubles from 400 to 800 ms, and there is none after the third attempt because nothing
  // follows it.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{400ms, 800ms}));
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 3u);
}

TEST_F(OwnKey, UnavailableThenSuccessWaitsOnce) {
  // Only one failure is queued, so the second attempt gets the normal reply of the installed
  // endpoint.
  server->script("POST", "/v1/chat/completions", fake::model_error(503, "busy"));
  auto reply = request_model_api_completion(request(), recording());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{400ms}));
}

TEST_F(OwnKey, RejectedToolsFallBackOnceWithoutToolsAndTheirChoice) {
  auto reply = request_model_api_completion(request("/no-tools", true), recording());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->content, "ok");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  Json first = requests[0].json();
  Json second = requests[1].json();
  EXPECT_TRUE(first.contains("tools"));
  first.erase("tools");
  first.erase("tool_choice");
  // With tools and tool_choice erased from the first body the two must be equal, which proves that
  // the fallback changes nothing else. The empty pauses below show that it is sent at once, not as
  // a timed retry.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(OwnKey, FallbackFailureIsReportedWithoutRetry) {
  // The 422 triggers the fallback and the 500 answers it. That second error is final: a third
  // request would have reached the installed endpoint and turned the result into a success.
  server->script("POST", "/v1/chat/completions", fake::model_error(422, "no tools"));
  server->script("POST", "/v1/chat/completions", fake::model_error(500, "broken"));
  auto reply = request_model_api_completion(request("/v1", true), recording());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Model API 500 Internal Server Error: broken");
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 2u);
}

TEST_F(OwnKey, NoFallbackWithoutTools) {
  // Without tools there is no smaller body to try, so the first 400 is the result.
  server->script("POST", "/v1/chat/completions", fake::model_error(400, "bad"));
  auto reply = request_model_api_completion(request(), recording());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Model API 400 Bad Request: bad");
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 1u);
}

TEST_F(OwnKey, DroppedConnectionThenNotFoundWithToolsLeadsToTheFallback) {
  FakeResponse dropped;
  // A connection lost before the reply counts as a failed attempt and is retried. The retry still
  // carries tools and gets the 404, which leads to the fallback: three requests in all, the last
  // one without tools.
  dropped.drop = FakeResponse::Drop::before_reply;
  server->script("POST", "/v1/chat/completions", dropped);
  server->script("POST", "/v1/chat/completions", fake::model_error(404, "no such thing"));
  auto reply = request_model_api_completion(request("/v1", true), recording());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 3u);
  EXPECT_FALSE(server->requests().back().json().contains("tools"));
}

struct FinalCase {
  // Becomes part of the gtest name, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  int status;
  const char* body;
  const char* content_type;
  // Compared as a prefix, because the message for an unreadable body goes on with details after
  // the colon.
  const char* error_prefix;
  // Requests the server must have seen: 3 when the outcome is retried to the end, 1 when it is
  // final at once.
  std::size_t requests;
};

class OwnKeyFinal : public OwnKey, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(OwnKeyFinal, ReportsTheLastOutcome) {
  const auto& c = GetParam();
  // Three copies cover the longest run of attempts, so a retried case never falls through to the
  // endpoint's success reply.
  for (int i = 0; i < 3; ++i) {
    FakeResponse response;
    response.status = c.status;
    response.body = c.body;
    response.content_type = c.content_type;
    server->script("POST", "/v1/chat/completions", response);
  }
  auto reply = request_model_api_completion(request(), recording());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(c.error_prefix)) << reply.error();
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), c.requests);
}

// The 502 row is retried because of its status, yet its final error is about the body that is not
// JSON. The 403 row has a plain string under "error" instead of an object with a message, so the
// generic text is reported.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OwnKeyFinal,
    ::testing::Values(FinalCase{"unauthorized_at_once", 401, R"({"error":{"message":"bad key"}})", "application/json",
                                "Model API 401 Unauthorized: bad key", 1},
                      FinalCase{"html_error_page", 502, "<html>bad gateway</html>", "text/html",
                                "Некорректный ответ API: ", 3},
                      FinalCase{"empty_success_body", 200, "", "application/json", "Некорректный ответ API: ", 1},
                      FinalCase{"success_without_choices", 200, R"({"id":"x"})", "application/json",
                                "В ответе API нет choices[0].message", 1},
                      FinalCase{"error_as_plain_text", 403, R"({"error":"nope"})", "application/json",
                                "Model API 403 Forbidden: Неизвестная ошибка API", 1},
                      FinalCase{"unknown_status_not_retried", 499, R"({})", "application/json",
                                "Model API 499 <unknown status code>: Неизвестная ошибка API", 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(OwnKey, NoServerFailsAfterThreeAttempts) {
  // Built before the stop, while the server is running, so the request holds the address of a
  // server that then goes away.
  auto r = request();
  server->stop();
  auto reply = request_model_api_completion(r, recording());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Ошибка соединения с моделью: ")) << reply.error();
  // Two recorded waits stand for three attempts; the stopped server cannot have seen any of them.
  EXPECT_EQ(pauses.size(), 2u);
}

TEST(OwnKeyEndpoint, KeyTravelsOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* endpoint;
    bool with_key;
    bool refused;
  };
  for (const auto& c :
       {Case{"https://api.example.com/v1/chat/completions", true, false},
        Case{"http://127.0.0.1:8080/v1/chat/completions", true, false},
        Case{"http://localhost/chat/completions", true, false},
        Case{"http://api.example.com/v1/chat/completions", true, true},
        // Without a key there is nothing to leak: a plain-http server elsewhere is allowed.
        Case{"http://llm.lan:8000/v1/chat/completions", false, false},
        Case{"ftp://api.example.com/chat/completions", true, true},
        Case{"ftp://api.example.com/chat/completions", false, true},
        Case{"file:///etc/passwd/chat/completions", false, true}, Case{"/chat/completions", true, false}}) {
    EXPECT_EQ(refuse_endpoint(c.endpoint, c.with_key).has_value(), c.refused) << c.endpoint << " key " << c.with_key;
  }
  // The same rule seen through the whole call: a refused endpoint comes back as a connection
  // error, and the key must not appear in its text.
  ModelRequest r;
  r.base_url = "http://api.example.com/v1";
  r.api_key = "sk-secret";
  auto reply = request_model_api_completion(r, Interrupt{});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Ошибка соединения с моделью: "));
  EXPECT_EQ(reply.error().find("sk-secret"), std::string::npos);
}

// The cancel registry wired as the command wires it.
struct Registered {
  // Must stay declared before token, whose initializer registers the call in it; members are
  // initialized in declaration order.
  tools::CancelState registry;
  tools::CancelToken token = tools::cancel_register(registry, "byok-1");
  // Both lambdas hold this, so the Registered object must stay in place and outlive the returned
  // Interrupt. Unlike recording(), the pause here really waits and ends early on a cancel.
  Interrupt interrupt() {
    Interrupt out;
    out.stopped = [this] { return tools::is_cancelled(token); };
    out.pause = [this](std::chrono::milliseconds wait) { return tools::wait_call_cancelled_for(token, wait); };
    return out;
  }
};

TEST_F(OwnKey, StopDuringASlowCompletionAnswersWithin200Ms) {
  fake::ChatReply slow;
  slow.content = "late";
  // Far longer than the 200 ms limit, so a prompt answer can only come from the stop.
  slow.delay = 10s;
  server->script("POST", "/v1/chat/completions", slow.response());
  Registered call;
  // Written by the stopper thread and read only after join, which orders the two accesses without
  // a lock.
  std::chrono::steady_clock::time_point stopped_at;
  // Waiting until the server has counted the request makes the stop hit a call in flight; the
  // further 50 ms let the client settle into waiting for the reply.
  std::thread stopper([&] {
    while (server->count("POST", "/v1/chat/completions") == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    stopped_at = std::chrono::steady_clock::now();
    tools::cancel_call(call.registry, "byok-1");
  });
  auto reply = request_model_api_completion(request(), call.interrupt());
  // Taken before join, so the time spent joining the thread is not measured.
  const auto answered_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kModelStopped);
  EXPECT_LT(answered_at - stopped_at, 200ms);
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 1u);
}

TEST_F(OwnKey, StopDuringTheSecondWaitSendsNoThirdAttempt) {
  server->script("POST", "/v1/chat/completions", fake::model_error(429, "a"));
  server->script("POST", "/v1/chat/completions", fake::model_error(429, "b"));
  Registered call;
  // The second request may be counted just before its 429 is handled. The stop then lands before
  // or during the second wait, and in both cases no third request may follow.
  std::thread stopper([&] {
    while (server->count("POST", "/v1/chat/completions") < 2) std::this_thread::sleep_for(5ms);
    tools::cancel_call(call.registry, "byok-1");
  });
  // The first wait of 400 ms runs in full and the second would add 800 ms, so an uncut run could
  // not end in under 1200 ms.
  const auto started = std::chrono::steady_clock::now();
  auto reply = request_model_api_completion(request(), call.interrupt());
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kModelStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);  // the 800 ms wait was cut short
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 2u);
}

TEST_F(OwnKey, AStopBeforeRegistrationEndsTheCallBeforeAnyRequest) {
  tools::CancelState registry;
  // The id is cancelled before anyone has registered it. The registry must remember that, so that
  // the token handed out next is already cancelled and the call ends with no request sent.
  tools::cancel_call(registry, "byok-2");
  auto token = tools::cancel_register(registry, "byok-2");
  Interrupt interrupt;
  interrupt.stopped = [&] { return tools::is_cancelled(token); };
  auto reply = request_model_api_completion(request(), interrupt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kModelStopped);
  EXPECT_EQ(server->count("POST", "/v1/chat/completions"), 0u);
}

}  // namespace
}  // namespace nivora::model
