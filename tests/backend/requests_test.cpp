// Authorised requests against the fake backend: refresh, resend, reply reading, limits, stops, TLS, load.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "tests/backend/backend_fixture.hpp"

namespace nivora::backend::testing {
namespace {

using namespace std::chrono_literals;
using RequestTest = BackendFixture;
using fake::FakeRequest;
using fake::FakeResponse;

// A pass-through path that answers 200 with a live access token and 401 without one.
void add_echo_route(fake::FakeBackend& server, fake::FakeAuth& auth, std::chrono::milliseconds delay = 0ms) {
  // The handler keeps a reference to auth, which must outlive the route. The bearer is
  // dereferenced only once authorized() has accepted the request, and the delay applies to
  // refusals as well.
  server.route("GET", "/v1/echo", [&auth, delay](const FakeRequest& request) {
    FakeResponse response = auth.authorized(request) ? FakeResponse::json(200, {{"token", *request.bearer()}})
                                                     : FakeResponse::error(401, "unauthorized", "нет");
    response.delay = delay;
    return response;
  });
}

TEST_F(RequestTest, ARunningOutTokenIsRefreshedFirst) {
  add_echo_route(*server, auth);
  // Set before signing in, so that the session is issued with this lifetime. The two clock steps
  // then put the remaining time on either side of the point where a refresh becomes due.
  auth.set_expires_in(Json(120));
  sign_in();
  advance_clock(59s);  // 61 s left: used as it is
  ASSERT_TRUE(state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt));
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 0u);
  advance_clock(2s);  // 59 s left: refreshed first
  // Read before the second request, because the refresh replaces it.
  const std::string old_refresh = *stored_refresh_token();
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ((*reply)["token"], *state->valid_access_token());
  EXPECT_NE(stored_refresh_token(), old_refresh);  // rotated and kept
  // One refresh makes one generation; the first request, sent on the token as it was, did not
  // raise it.
  EXPECT_EQ(state->refresh_generation(), 1u);
}

TEST_F(RequestTest, WithoutAnySessionNothingIsSent) {
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), unauthorized_error());
  // The error alone could also have come from the server, so the empty list is what shows it was
  // produced locally.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(RequestTest, ARefusedRefreshSignsOut) {
  add_echo_route(*server, auth);
  sign_in();
  // Enough to make the access token due for a refresh, so the refresh is attempted before the echo
  // request is sent.
  advance_clock(900s);
  server->script("POST", "/auth/refresh", FakeResponse::error(401, "invalid_refresh_token", "Сессия истекла"));
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (BackendError{"invalid_refresh_token", "Сессия истекла", 401, std::nullopt}));
  // Signing out has to clear both the session in memory and the stored refresh token; if the
  // stored one stayed, it could be tried again later.
  EXPECT_FALSE(state->session_snapshot().access_token);
  EXPECT_EQ(stored_refresh_token(), std::nullopt);

  // Forgets the failed refresh, so that the check below covers only the second call, which must
  // not contact the server at all.
  server->clear_requests();
  auto next = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), unauthorized_error());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(RequestTest, ARefreshServerErrorKeepsTheSession) {
  add_echo_route(*server, auth);
  sign_in();
  const auto refresh_token = stored_refresh_token();
  advance_clock(900s);
  // A 500 says nothing about whether the refresh token is valid. Unlike the 401 in the previous
  // test, it fails this request but leaves both tokens in place for a later attempt.
  server->script("POST", "/auth/refresh", FakeResponse::json(500, Json::object()));
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "http_error");
  EXPECT_EQ(reply.error().status, 500);
  EXPECT_TRUE(state->session_snapshot().access_token);
  EXPECT_EQ(stored_refresh_token(), refresh_token);
}

TEST_F(RequestTest, A401IsRefreshedAndResentOnce) {
  add_echo_route(*server, auth);
  sign_in();
  auth.expire_access_tokens();  // the server refuses the token the client still holds valid
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message;
  // The refused request and its resend with the new token.
  EXPECT_EQ(server->count("GET", "/v1/echo"), 2u);
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 1u);

  // Refused again after the resend: the mapped 401, and no second refresh.
  server->clear_requests();
  // Scripted replies are used up one per request, so two are needed: the first answers the
  // original request and the second the resend. With only one, the resend would reach the echo
  // route and succeed.
  server->script("GET", "/v1/echo", FakeResponse::error(401, "token_revoked", "Отозван"));
  server->script("GET", "/v1/echo", FakeResponse::error(401, "token_revoked", "Отозван"));
  auto twice = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), (BackendError{"token_revoked", "Отозван", 401, std::nullopt}));
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 1u);
}

TEST_F(RequestTest, A401WithoutAStoredRefreshTokenIsThatReplysError) {
  // The reply holds no refresh token, so the 401 cannot lead to a refresh and has to be reported
  // as it came.
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"lonely"})")));
  server->script("GET", "/v1/echo", FakeResponse::error(401, "token_revoked", "Отозван"));
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "token_revoked");
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 0u);
}

TEST_F(RequestTest, RepliesAreReadAsJsonOrNull) {
  sign_in();
  auto text = [](int status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
  };
  // These are served in the order they are queued, so the five requests below must keep the same
  // order.
  server->script("GET", "/x", text(200, ""));
  server->script("GET", "/x", text(200, " \r\n\t"));
  server->script("GET", "/x", text(200, "ok"));
  server->script("GET", "/x", text(404, "<html>nope</html>"));
  server->script("GET", "/x", text(200, "{\"a\":"));

  // An empty body and one made of whitespace alone both count as success and are read as JSON
  // null.
  EXPECT_EQ(state->send_backend_request(HttpMethod::get, "/x", std::nullopt), Json());
  EXPECT_EQ(state->send_backend_request(HttpMethod::get, "/x", std::nullopt), Json());

  auto bad = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_response");
  EXPECT_EQ(bad.error().status, 200);
  EXPECT_TRUE(bad.error().message.starts_with("Не удалось разобрать ответ сервера: ")) << bad.error().message;
  ASSERT_TRUE(bad.error().details);
  const Json& details = *bad.error().details;
  EXPECT_EQ(details["reason"], "invalid_json");
  EXPECT_EQ(details["category"], "syntax");
  EXPECT_EQ(details["body_bytes"], 2);
  EXPECT_EQ(details["line"], 1);
  EXPECT_EQ(details["column"], 1);
  EXPECT_FALSE(details["error"].get<std::string>().empty());

  // An unreadable body on an error status is not a bad_response: the code is derived from the 404,
  // and a standard text stands in for the missing description.
  auto html = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), (BackendError{"not_found", std::string(kMessageNoDescription), 404, std::nullopt}));

  auto cut = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(cut);
  // The text breaks off after the colon, so the parser runs out of input. That is reported as
  // "eof", unlike the "syntax" of a wrong character.
  EXPECT_EQ((*cut.error().details)["category"], "eof");
}

TEST_F(RequestTest, BrokenBodiesAndDroppedConnections) {
  sign_in();
  FakeResponse half = FakeResponse::json(200, {{"long", std::string(64, 'x')}});
  half.drop = FakeResponse::Drop::mid_body;
  server->script("GET", "/x", half);
  // With a success status the body is the result, so losing part of it counts as a network failure
  // even though the 200 arrived.
  auto on_success = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(on_success);
  EXPECT_EQ(on_success.error().code, "network_unavailable");

  // The same cut on a 500 keeps the HTTP error: the status is already known and the body could
  // only have added a description.
  half.status = 500;
  server->script("GET", "/x", half);
  auto on_error = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(on_error);
  EXPECT_EQ(on_error.error(), (BackendError{"http_error", std::string(kMessageNoDescription), 500, std::nullopt}));

  FakeResponse dropped;
  dropped.drop = FakeResponse::Drop::before_reply;
  server->script("GET", "/x", dropped);
  auto nothing = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "network_unavailable");
  EXPECT_TRUE(nothing.error().message.starts_with("Нет связи с сервером: ")) << nothing.error().message;
  // No status line was received, so the status is 0 rather than an HTTP code.
  EXPECT_EQ(nothing.error().status, 0);
}

TEST_F(RequestTest, TransportFailuresMapToNetworkOrTimeout) {
  sign_in();
  auto closed = make_state("http://127.0.0.1:1");  // nothing listens on port 1
  // A session is needed to get as far as connecting; without one the request would end as
  // unauthorised before reaching the network.
  ASSERT_TRUE(closed->store_token_response(Json::parse(R"({"access_token":"a"})")));
  auto refused = closed->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network_unavailable");

  FakeResponse slow = FakeResponse::json(200, Json::object());
  slow.delay = 2s;
  server->script("GET", "/slow", slow);
  // The limit of 200 ms runs out long before the 2 s reply, and gives a timeout error, distinct
  // from the network_unavailable of the refused connection.
  auto late = state->send_backend_request(HttpMethod::get, "/slow", std::nullopt, 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), timeout_error());
}

TEST_F(RequestTest, TheCallersLimitCoversTheRefresh) {
  add_echo_route(*server, auth);
  sign_in();
  advance_clock(900s);
  FakeResponse slow_refresh = FakeResponse::json(200, {{"access_token", "fresh"}, {"expires_in", 900}});
  // The refresh takes twice the caller's 300 ms limit, so the time is used up before the echo
  // request can be sent. A limit that started only after the refresh would let the request
  // succeed.
  slow_refresh.delay = 600ms;
  server->script("POST", "/auth/refresh", slow_refresh);
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt, 300ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), timeout_error());
  EXPECT_EQ(server->count("GET", "/v1/echo"), 0u);
  EXPECT_EQ(state->valid_access_token(), "fresh");  // the refresh itself was not cut short
}

TEST_F(RequestTest, AStalledRefreshHoldsNoRequestPastTheRefreshLimit) {
  // Set before make_state() so that the new state is built with it, and the sign-in comes
  // afterwards because the session belongs to the new state.
  refresh_limit = 300ms;
  state = make_state(server->base_url());
  add_echo_route(*server, auth);
  sign_in();
  advance_clock(900s);
  FakeResponse stalled = FakeResponse::json(200, {{"access_token", "late"}, {"expires_in", 900}});
  stalled.delay = 20s;
  // A route rather than a single scripted reply, so that any further refresh attempt stalls as
  // well.
  server->route("POST", "/auth/refresh", [stalled](const FakeRequest&) { return stalled; });
  const auto started = std::chrono::steady_clock::now();
  // The threads only count; the expectations are checked on the main thread once all have been
  // joined.
  std::atomic<int> timed_out{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
      if (!reply && reply.error() == timeout_error()) ++timed_out;
    });
  }
  for (auto& t : threads) t.join();
  // Each request gives up within its own bound instead of queueing behind a refresh that never ends.
  EXPECT_EQ(timed_out.load(), 3);
  // Generous against the 300 ms limit, yet far below the 20 s stall, so it fails if even one
  // request waits for the refresh reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(server->count("GET", "/v1/echo"), 0u);
}

TEST_F(RequestTest, RedirectsAreNotFollowedWithTheBearer) {
  sign_in();
  FakeResponse moved = FakeResponse::json(302, Json::object());
  // The target is on this same server, so a followed redirect would show up in the request count
  // below.
  moved.headers.emplace_back("Location", server->url("/elsewhere"));
  server->script("GET", "/x", moved);
  auto reply = state->send_backend_request(HttpMethod::get, "/x", std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "http_error");
  EXPECT_EQ(reply.error().status, 302);
  EXPECT_EQ(server->count("GET", "/elsewhere"), 0u);
}

TEST_F(RequestTest, RequestsCarryTheIdentityHeadersAndTheBody) {
  sign_in();
  server->route("POST", "/v1/thing", [](const FakeRequest&) { return FakeResponse::json(200, Json::object()); });
  // Changed after the state was built and signed in, so the header is right only if the locale is
  // read when the request is made.
  english = true;
  // The path has no leading slash and must still reach the route "/v1/thing". The members are
  // given as b, a and arrive sorted as a, b.
  ASSERT_TRUE(state->send_backend_request(HttpMethod::post, "v1/thing", Json{{"b", 1}, {"a", 2}}));
  const FakeRequest sent = server->requests().back();
  EXPECT_EQ(sent.header("x-device-id"), "device-1");
  EXPECT_EQ(sent.header("x-app-version"), "1.6.7");
  EXPECT_EQ(sent.header("x-nivora-locale"), "en");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.bearer(), state->valid_access_token());
  EXPECT_EQ(sent.body, R"({"a":2,"b":1})");
}

TEST_F(RequestTest, AStopEndsTheWaitWithin200Milliseconds) {
  add_echo_route(*server, auth, 5s);
  sign_in();
  std::atomic<bool> stopped{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 300ms);
    // The time is taken before the flag is raised, so the measured span covers the whole reaction
    // and cannot come out too short.
    stopped_at = std::chrono::steady_clock::now();
    stopped = true;
  });
  // No time limit is given, so only the stop predicate can end this wait before the 5 s reply. It
  // has to be consulted during the wait, and often enough to react within 200 ms.
  auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt, std::nullopt,
                                           [&] { return stopped.load(); });
  const auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), stopped_reply());
  EXPECT_LT(returned_at - stopped_at, 200ms);
}

TEST_F(RequestTest, AStoppedCallerLetsItsRefreshFinishAndKeepTheRotatedToken) {
  add_echo_route(*server, auth);
  sign_in();
  advance_clock(900s);
  const auto old_refresh = stored_refresh_token();
  std::atomic<bool> stop{false};
  // Raising the flag inside the handler guarantees that the refresh request has already reached
  // the server when the caller stops; a timer could fire before it was sent.
  server->route("POST", "/auth/refresh", [&](const FakeRequest& request) {
    stop = true;  // the user stops while the refresh is on the wire
    FakeResponse reply =
        FakeResponse::json(200, {{"access_token", "fresh"}, {"refresh_token", "rotated"}, {"expires_in", 900}});
    // Keeps the refresh unfinished while the stopped caller returns.
    reply.delay = 500ms;
    (void)request;
    return reply;
  });
  auto reply =
      state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt, std::nullopt, [&] { return stop.load(); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), stopped_reply());
  // The stored token may be read only after this; earlier, the refresh could still be running and
  // the old token still in place.
  state.reset();  // waits for the refresh left running
  // Rules out an empty success: the value checked next was not there before the refresh.
  EXPECT_NE(old_refresh, "rotated");
  EXPECT_EQ(stored_refresh_token(), "rotated");
}

TEST_F(RequestTest, FiftyRequestsOnAnExpiredTokenShareOneRefresh) {
  // With the token already expired, all the threads meet the need for a refresh at about the same
  // time.
  add_echo_route(*server, auth, 20ms);
  sign_in();
  advance_clock(900s);
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      if (state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt)) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 50);
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 1u);
  // Exactly one echo per request means that none went out with the old token, drew a 401 and had
  // to be resent.
  EXPECT_EQ(server->count("GET", "/v1/echo"), 50u);
}

TEST_F(RequestTest, FiftyRequestsWithARefusedRefreshSignOutOnce) {
  add_echo_route(*server, auth);
  sign_in();
  advance_clock(900s);
  FakeResponse refused = FakeResponse::error(401, "invalid_refresh_token", "Сессия истекла");
  refused.delay = 50ms;  // the others queue up behind it
  // A lasting route, so that a second refresh would be refused in the same way and show up in the
  // count.
  server->route("POST", "/auth/refresh", [refused](const FakeRequest&) { return refused; });
  std::vector<std::thread> threads;
  std::atomic<int> mapped{0};
  std::atomic<int> unauthorised{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      auto reply = state->send_backend_request(HttpMethod::get, "/v1/echo", std::nullopt);
      if (!reply && reply.error().code == "invalid_refresh_token") ++mapped;
      if (!reply && reply.error() == unauthorized_error()) ++unauthorised;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(server->count("GET", "/v1/echo"), 0u);
  // Only the request that carried out the refresh reports the server's error. The 49 others find
  // the session already gone and get the local unauthorised error, so 1 + 49 accounts for all
  // fifty.
  EXPECT_EQ(mapped.load(), 1);
  EXPECT_EQ(unauthorised.load(), 49);
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
}

TEST_F(RequestTest, AdoptionsAndClearingNeverMixTwoSessions) {
  // Round after round, two threads adopt different replies or sign out at the same moment; the
  // stored refresh token must always belong to the session left in memory.
  constexpr int kRounds = 2000;
  // Three parties: the two workers and the main thread. The first barrier releases both workers
  // together and the second shows that both have finished. They cannot begin another round until
  // the main thread has made its checks and arrived at the first barrier again, so the state is at
  // rest while it is inspected.
  std::barrier start(3);
  std::barrier done(3);
  auto worker = [&](int who) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      // Both tokens of a reply carry the same suffix, unique to the worker and round, so a pair
      // taken from two different replies can be recognised.
      const std::string n = std::to_string(who) + "-" + std::to_string(round);
      // Even rounds race a sign-out against an adoption and odd rounds race two adoptions, 1000 of
      // each.
      if (who == 1 && round % 2 == 0) {
        state->clear_session();
      } else {
        (void)state->store_token_response(Json{{"access_token", "at-" + n}, {"refresh_token", "rt-" + n}});
      }
      done.arrive_and_wait();
    }
  };
  std::thread first(worker, 0);
  std::thread second(worker, 1);
  int mixed = 0;
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    const auto session = state->session_snapshot();
    const auto stored = stored_refresh_token();
    // Both tokens must be present or both absent. When present, dropping the three-character
    // prefix turns "at-0-7" and "rt-0-7" into "0-7", so equal remainders mean the same reply.
    const bool same = session.access_token.has_value() == stored.has_value() &&
                      (!stored || session.access_token->substr(3) == stored->substr(3));
    // Counted rather than asserted, because leaving the test here would destroy threads that are
    // still joinable and end the process.
    if (!same) ++mixed;
  }
  first.join();
  second.join();
  EXPECT_EQ(mixed, 0);
}

class TlsTest : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // The process id keeps test processes running at the same time out of each other's folder.
    folder = std::filesystem::temp_directory_path() / ("nivora-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto made = fake::make_test_certificates(folder);
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can rely
    // on the certificates and the server being there.
    ASSERT_TRUE(made) << made.error();
    certificates = *made;
    auto started =
        fake::FakeBackend::start(fake::FakeBackend::Tls{certificates.server_certificate, certificates.server_key});
    ASSERT_TRUE(started) << started.error();
    tls_server = std::move(*started);
    tls_server->route("GET", "/hello", [](const FakeRequest&) { return FakeResponse::json(200, {{"tls", true}}); });
  }
  void TearDown() override {
    // The server goes first, so that nothing is serving with the certificate files when their
    // folder is deleted.
    tls_server.reset();
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  fake::TestCertificates certificates;
  std::unique_ptr<fake::FakeBackend> tls_server;
};

TEST_F(TlsTest, TheTestCaIsTrustedAndCertificatesAreChecked) {
  // A separate client that is given the test CA as an option; the fixture's own state talks to the
  // plain server.
  auto trusted = make_state(tls_server->base_url(), HttpClientOptions{certificates.ca_certificate});
  ASSERT_TRUE(trusted->store_token_response(Json::parse(R"({"access_token":"a"})")));
  EXPECT_EQ(trusted->send_backend_request(HttpMethod::get, "/hello", std::nullopt), (Json{{"tls", true}}));

  // The system's roots do not know the test CA.
  auto untrusted = make_state(tls_server->base_url());
  ASSERT_TRUE(untrusted->store_token_response(Json::parse(R"({"access_token":"a"})")));
  auto refused = untrusted->send_backend_request(HttpMethod::get, "/hello", std::nullopt);
  ASSERT_FALSE(refused);
  // A failed certificate check happens before any HTTP exchange, so it is reported in the same way
  // as a refused connection.
  EXPECT_EQ(refused.error().code, "network_unavailable");

  // The right CA under a name the certificate does not carry (it names only "localhost").
  auto wrong_name = make_state("https://127.0.0.1:" + std::to_string(tls_server->port()),
                               HttpClientOptions{certificates.ca_certificate});
  ASSERT_TRUE(wrong_name->store_token_response(Json::parse(R"({"access_token":"a"})")));
  // The CA is the one that worked in the first case, so this request can fail only on the host
  // name: the address reaches the same server, but the certificate does not cover it.
  auto mismatch = wrong_name->send_backend_request(HttpMethod::get, "/hello", std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "network_unavailable");
}

}  // namespace
}  // namespace nivora::backend::testing
