// The web_search tool: arguments, the gateway answer, the page fallback and its reasons, stops.
#include <gtest/gtest.h>

#include <thread>

#include "src/backend/gateway.hpp"
#include "src/web_search/web_search.hpp"
#include "tests/backend/backend_fixture.hpp"
#include "tests/model/fake_model.hpp"

namespace nivora::web_search {
namespace {

using backend::BackendError;
using namespace std::chrono_literals;

// The tests widen in three steps: the argument reader alone, then the tool with both searches
// replaced by recording functions, then the tool with the real clients against a local server. The
// tool asks the gateway first; if that fails or finds nothing, it asks the results page and
// reports why in fallback_reason. If the page gives nothing either, the error names both reasons.
// A stop by the user ends the search at once, with no fallback.
TEST(WebSearchArgs, Checks) {
  const std::string hint = "2–8 общих слов — названия, версии, текст ошибки";
  const std::string count_error = "count — целое число от 1 до 10; без него вернётся 8 результатов";
  std::string words41;
  // 41 words of two characters make 82, far below the 400 limit, so only the word limit can refuse
  // this query.
  for (int i = 0; i < 41; ++i) words41 += "w ";
  const std::string q400(400, 'q');
  // A query of blanks counts as missing. A count that is zero, too large, negative, fractional or
  // a string gets one and the same message.
  for (const auto& c : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "Нужен аргумент query: " + hint},
           {{{"query", 5}}, "Нужен аргумент query: " + hint},
           {{{"query", " \t\n"}}, "Нужен аргумент query: " + hint},
           {{{"query", q400 + "q"}}, "Запрос длиннее 400 знаков (401): оставь " + hint},
           {{{"query", words41}}, "В запросе 41 слов, можно не больше 40: оставь " + hint},
           {{{"query", "a"}, {"count", 0}}, count_error},
           {{{"query", "a"}, {"count", 11}}, count_error},
           {{{"query", "a"}, {"count", -1}}, count_error},
           {{{"query", "a"}, {"count", 5.5}}, count_error},
           {{{"query", "a"}, {"count", "5"}}, count_error}}) {
    auto read = read_web_search_args(c.first);
    ASSERT_FALSE(read) << c.first.dump();
    EXPECT_EQ(read.error(), c.second) << c.first.dump();
    EXPECT_EQ(read.error().kind(), base::FailureKind::arguments) << c.first.dump();
  }
  // Runs of blanks, here including a no-break space and a newline, shrink to one space, and the
  // ends are trimmed. A null count is treated as absent and gives 8.
  auto read = read_web_search_args({{"query", "  цена \u00a0 iPhone\n 16  "}, {"count", nullptr}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->query, "цена iPhone 16");
  EXPECT_EQ(read->count, 8u);
  // The limits themselves are allowed: 400 characters and a count of 10.
  EXPECT_TRUE(read_web_search_args({{"query", q400}, {"count", 10}}));
  // Dropping the first "w " leaves exactly 40 words.
  EXPECT_TRUE(read_web_search_args({{"query", words41.substr(2)}}));
}

// Replaces both searches with functions that note each call and return a fixed answer. Since the
// functions write into the fixture through this, they must not be used after the test ends.
class Tool : public ::testing::Test {
 protected:
  GatewaySearch gateway_answering(std::expected<Json, BackendError> answer) {
    // The answer is captured by copy, so repeated calls return the same one. The cancel token is
    // ignored: a stop is imitated by the answer, not by the token.
    return [this, answer](backend::WebSearchRequest request, const tools::CancelToken*) {
      gateway_requests.push_back(std::move(request));
      return answer;
    };
  }
  PageSearch page_answering(std::expected<std::vector<PageSearchResult>, std::string> answer) {
    return [this, answer](const std::string& query, std::uint32_t count, const tools::CancelToken*) {
      page_queries.emplace_back(query, count);
      return answer;
    };
  }
  std::vector<backend::WebSearchRequest> gateway_requests;
  // Stays empty as long as the fallback has not run, which is how tests prove that the page was
  // not asked.
  std::vector<std::pair<std::string, std::uint32_t>> page_queries;
  const std::vector<PageSearchResult> one_page_result{{"example.org", "s", "T", "https://example.org/"}};
};

TEST_F(Tool, GatewayResultsAreCutToTheCountAndPassedUnchanged) {
  Json results = Json::array();
  // The extra field is unknown to the tool and shows that result objects are passed on whole.
  for (int i = 0; i < 12; ++i) results.push_back({{"title", "t" + std::to_string(i)}, {"extra", i}});
  auto gateway = gateway_answering(Json{{"results", results}, {"credits_used", 1.5}});
  // The gateway goes in by pointer, and null means there is none. The task id is trimmed to
  // "task-1", and the blank call id is sent as absent.
  auto outcome = run_web_search(&gateway, page_answering(one_page_result), {{"query", " a  b   c "}, {"count", 3}},
                                nullptr, " task-1 ", "  ");
  ASSERT_TRUE(outcome) << outcome.error();
  // Of twelve results the first three remain. The gateway named no provider, so "yandex" is filled
  // in.
  EXPECT_EQ(outcome->dump(),
            R"({"credits_used":1.5,"fallback_reason":null,"provider":"yandex","query":"a b c","results":[)"
            R"({"extra":0,"title":"t0"},{"extra":1,"title":"t1"},{"extra":2,"title":"t2"}]})");
  ASSERT_EQ(gateway_requests.size(), 1u);
  EXPECT_EQ(gateway_requests[0].task_id, "task-1");
  EXPECT_FALSE(gateway_requests[0].call_id);
  EXPECT_TRUE(page_queries.empty());
  // A provider named by the gateway is kept, but credits_used is left out when it is not a number.
  auto named = gateway_answering(Json{{"results", results}, {"provider", "bing"}, {"credits_used", "1"}});
  auto other = run_web_search(&named, page_answering(one_page_result), {{"query", "a"}}, nullptr, {}, {});
  EXPECT_EQ((*other)["provider"], "bing");
  EXPECT_FALSE(other->contains("credits_used"));
}

// With gateway set to false the test passes a null pointer, so answer is not used in that case.
// The name becomes the suffix of the test name.
struct FallbackCase {
  const char* name;
  bool gateway;
  std::expected<Json, BackendError> answer;
  const char* reason;
};

// Joins the recording fixture with the parameter, so each case gets fresh lists and functions.
class Fallback : public Tool, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, NamesWhyTheGatewayWasNotUsed) {
  const auto& c = GetParam();
  auto gateway = gateway_answering(c.answer);
  auto outcome = run_web_search(c.gateway ? &gateway : nullptr, page_answering(one_page_result), {{"query", "a"}},
                                nullptr, {}, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["provider"], "duckduckgo");
  EXPECT_EQ((*outcome)["fallback_reason"], c.reason);
  EXPECT_EQ((*outcome)["results"].size(), 1u);
}

// The message is always "m" and appears in none of the expected reasons: they are built from code
// and status only.
BackendError error(std::string code, std::uint16_t status) {
  return BackendError{std::move(code), "m", status, {}};
}

// Either sign of an empty balance is enough: status 402 with an unknown code, or the code
// insufficient_credits with status 403. For other errors the status is printed before the code,
// but left out when it is 0. An answer of the wrong shape and a valid empty list also lead to the
// page.
INSTANTIATE_TEST_SUITE_P(
    Reasons, Fallback,
    ::testing::Values(
        FallbackCase{"no_gateway", false, Json::object(), "нет аккаунта НИВОРЫ"},
        FallbackCase{"signed_out", true, std::unexpected(error("unauthorized", 401)), "нет аккаунта НИВОРЫ"},
        FallbackCase{"payment", true, std::unexpected(error("whatever", 402)), "шлюз: на счету 0 кредитов"},
        FallbackCase{"timeout", true, std::unexpected(error("timeout", 0)), "шлюз: таймаут"},
        FallbackCase{"offline", true, std::unexpected(error("network_unavailable", 0)), "шлюз: нет связи"},
        FallbackCase{"credits", true, std::unexpected(error("insufficient_credits", 403)), "шлюз: на счету 0 кредитов"},
        FallbackCase{"server", true, std::unexpected(error("http_error", 500)), "шлюз: 500 http_error"},
        FallbackCase{"no_status", true, std::unexpected(error("bad_response", 0)), "шлюз: bad_response"},
        FallbackCase{"odd_answer", true, Json{{"results", "none"}}, "шлюз: неожиданный ответ"},
        FallbackCase{"nothing_found", true, Json{{"results", Json::array()}}, "шлюз: ничего не найдено"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(Tool, BothFailingNameBothReasons) {
  auto gateway = gateway_answering(std::unexpected(error("http_error", 500)));
  // An empty list from the page is a failure here, because the gateway has failed as well and
  // there is nothing to show.
  auto outcome =
      run_web_search(&gateway, page_answering(std::vector<PageSearchResult>{}), {{"query", "a"}}, nullptr, {}, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Поиск недоступен: Яндекс — 500 http_error; DuckDuckGo — ничего не найдено. Можно открыть поисковик во "
            "встроенном браузере (enable_tools browser)");
  // A missing gateway gives the same wording as a signed-out account.
  auto bot = run_web_search(nullptr, page_answering(std::unexpected(std::string("проверка на робота"))),
                            {{"query", "a"}}, nullptr, {}, {});
  EXPECT_EQ(bot.error(),
            "Поиск недоступен: Яндекс — нет аккаунта НИВОРЫ; DuckDuckGo — проверка на робота. Можно открыть "
            "поисковик во встроенном браузере (enable_tools browser)");
}

TEST_F(Tool, AStoppedGatewayEndsTheSearchWithoutThePage) {
  // This reply arrives as an error like the ones above, but it must not start the fallback: the
  // user asked to stop, not to search elsewhere.
  auto gateway = gateway_answering(std::unexpected(backend::stopped_reply()));
  auto outcome = run_web_search(&gateway, page_answering(one_page_result), {{"query", "a"}}, nullptr, {}, {});
  EXPECT_EQ(outcome.error(), "Поиск остановлен пользователем");
  EXPECT_EQ(outcome.error().kind(), base::FailureKind::stopped);
  EXPECT_TRUE(page_queries.empty());
}

// Through the real backend client and the real page search, against loopback servers.
class ToolOverHttp : public backend::testing::BackendFixture {
 protected:
  // The base setup has to run first, since the routes and functions below use its server and auth.
  void SetUp() override {
    BackendFixture::SetUp();
    fake::install_model_gateway(*server, auth);
    // The handler reads page_html when a request arrives, so a test may change the page after
    // setup.
    server->route("POST", "/html/", [this](const fake::FakeRequest& request) {
      page_bodies.push_back(request.body);
      fake::FakeResponse response;
      response.content_type = "text/html; charset=utf-8";
      response.body = page_html;
      return response;
    });
    // The state is looked up at call time, so a sign_in made after setup is seen here.
    gateway = [this](backend::WebSearchRequest request, const tools::CancelToken* token) {
      return backend::gateway_search(*state, std::move(request), token);
    };
    page = [this](const std::string& query, std::uint32_t count, const tools::CancelToken* token) {
      return html_search(server->url("/html/"), query, count, token);
    };
  }

  std::string page_html =
      R"(<div class="result"><a class="result__a" href="https://example.org/">Example</a><div class="result__snippet">Snip</div></div>)";
  // Holds the raw form bodies received by the page route; empty means the page was not contacted.
  std::vector<std::string> page_bodies;
  GatewaySearch gateway;
  PageSearch page;
};

TEST_F(ToolOverHttp, SignedInGatewayAnswers) {
  sign_in();
  server->script("POST", "/v1/search",
                 fake::FakeResponse::json(200, {{"results", {{{"title", "Y"}, {"url", "https://ya.example/"}}}},
                                                {"provider", "yandex"},
                                                {"credits_used", 2}}));
  auto outcome = run_web_search(&gateway, page, {{"query", "погода"}, {"count", 2}}, nullptr, "t1", "c1");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["credits_used"], 2);
  const auto sent = server->requests().back();
  EXPECT_EQ(sent.path, "/v1/search");
  // The body is compared as text: keys in alphabetical order, the query as plain UTF-8 and both
  // ids passed through.
  EXPECT_EQ(sent.body, R"({"call_id":"c1","count":2,"query":"погода","task_id":"t1"})");
  EXPECT_TRUE(page_bodies.empty());
}

TEST_F(ToolOverHttp, SignedOutFallsBackToThePageWithItsForm) {
  // Without sign_in the gateway function is still given, so the reason comes from the backend
  // client itself and not from a null pointer.
  auto outcome = run_web_search(&gateway, page, {{"query", "цена a+b"}}, nullptr, {}, {});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["fallback_reason"], "нет аккаунта НИВОРЫ");
  EXPECT_EQ((*outcome)["results"][0]["url"], "https://example.org/");
  ASSERT_EQ(page_bodies.size(), 1u);
  // Form encoding: the space becomes +, a real plus becomes %2B, and Cyrillic letters go as
  // percent-coded UTF-8 bytes. The count is not sent.
  EXPECT_EQ(page_bodies[0], "q=%D1%86%D0%B5%D0%BD%D0%B0+a%2Bb&kl=ru-ru");
  const auto sent = server->requests().back();
  // The referer is the root of the server, not the address of the form.
  EXPECT_EQ(sent.header("referer"), server->base_url() + "/");
  EXPECT_EQ(sent.header("accept-language"), "ru-RU,ru;q=0.9");
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(ToolOverHttp, PageReasonsAreExact) {
  sign_in();
  server->script("POST", "/v1/search", fake::FakeResponse::error(402, "payment_required", "Нет кредитов"));
  // The status is 200 here, so the bot check has to be recognised from the text of the page.
  page_html = "<html><body>Unfortunately, bots use DuckDuckGo too. anomaly</body></html>";
  auto bot = run_web_search(&gateway, page, {{"query", "a"}}, nullptr, {}, {});
  EXPECT_EQ(bot.error(),
            "Поиск недоступен: Яндекс — на счету 0 кредитов; DuckDuckGo — проверка на робота. Можно открыть "
            "поисковик во встроенном браузере (enable_tools browser)");
  fake::FakeResponse accepted;
  accepted.status = 202;
  server->script("POST", "/html/", accepted);
  EXPECT_EQ(html_search(server->url("/html/"), "a", 5, nullptr).error(), "проверка на робота (HTTP 202)");
  fake::FakeResponse slow;
  slow.delay = 2s;
  server->script("POST", "/html/", slow);
  // The reply comes after 2 s and the limit is 200 ms, so the wait must end with the timeout
  // reason.
  EXPECT_EQ(html_search(server->url("/html/"), "a", 5, nullptr, 200ms).error(), "таймаут");
  // Port 1 on loopback is expected to have no listener, so the connection itself fails, which is
  // told apart from a timeout.
  auto closed = html_search("http://127.0.0.1:1/html/", "a", 5, nullptr);
  EXPECT_EQ(closed.error(), "нет связи");
}

TEST_F(ToolOverHttp, AStopDuringThePageRequestAnswersWithin200Ms) {
  fake::FakeResponse slow;
  // With a reply 10 s away, an answer within 200 ms can only come from the stop.
  slow.delay = 10s;
  server->script("POST", "/html/", slow);
  tools::CancelState registry;
  auto token = tools::cancel_register(registry, "call-9");
  std::chrono::steady_clock::time_point stopped_at;
  // Waits until the server has counted the page request, so the stop hits a request in flight and
  // not the time before it.
  std::thread stopper([&] {
    while (server->count("POST", "/html/") == 0) std::this_thread::sleep_for(5ms);
    // Taken before the cancel call, so the measured time includes the cancelling itself.
    stopped_at = std::chrono::steady_clock::now();
    tools::cancel_call(registry, "call-9");
  });
  auto outcome = run_web_search(&gateway, page, {{"query", "a"}}, &token, {}, "call-9");
  const auto answered_at = std::chrono::steady_clock::now();
  // The join must come before stopped_at is read: it orders the other thread's write before the
  // comparison below.
  stopper.join();
  EXPECT_EQ(outcome.error(), "Поиск остановлен пользователем");
  EXPECT_LT(answered_at - stopped_at, 200ms);
}

}  // namespace
}  // namespace nivora::web_search
