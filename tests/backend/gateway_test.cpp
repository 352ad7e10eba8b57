// Backend calls of tool runs: request bodies, the stop race, and the mail connections' error text.
#include <gtest/gtest.h>

#include <thread>

#include "src/backend/gateway.hpp"
#include "tests/backend/backend_fixture.hpp"
#include "tools/cancel.hpp"

namespace nivora::backend::testing {
namespace {

using namespace std::chrono_literals;
using GatewayTest = BackendFixture;
using fake::FakeRequest;
using fake::FakeResponse;

// The bodies are compared as dumped text, so an absent option must be missing altogether: a member
// written as null would fail the test. The expected keys stand in alphabetical order.
TEST(GatewayBodies, OptionalMembersOnlyWhenPresent) {
  EXPECT_EQ(web_search_request_body({"погода", std::nullopt, std::nullopt, 5}).dump(),
            R"({"count":5,"query":"погода"})");
  EXPECT_EQ(web_search_request_body({"q", "t1", "c1", 3}).dump(),
            R"({"call_id":"c1","count":3,"query":"q","task_id":"t1"})");

  VisionRequest plain{"t", "c", "что здесь?", "AAAA", "image/png", std::nullopt, std::nullopt, std::nullopt, 640, 480};
  EXPECT_EQ(vision_request_options(plain).dump(),
            R"({"call_id":"c","image_base64":"AAAA","image_height":480,"image_mime":"image/png","image_width":640,)"
            R"("question":"что здесь?","task_id":"t"})");
  VisionRequest full = plain;
  full.mode = "ocr";
  full.detail = "high";
  full.max_tokens = 300;
  const Json body = vision_request_options(full);
  // The seven members of the plain request plus mode, detail and max_tokens make ten.
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["mode"], "ocr");
  EXPECT_EQ(body["detail"], "high");
  EXPECT_EQ(body["max_tokens"], 300);
}

TEST_F(GatewayTest, SearchAndVisionPostTheirBodiesWithTheSession) {
  sign_in();
  // Echoing the body back lets the returned value show what the server received.
  server->route("POST", "/v1/search", [](const FakeRequest& r) {
    return FakeResponse::json(200, {{"echo", r.json()}});
  });
  server->route("POST", "/v1/vision", [](const FakeRequest&) { return FakeResponse::json(200, {{"answer", "кот"}}); });
  GatewayBackend& gateway = *state;
  auto found = gateway.gateway_search_callback({"q", std::nullopt, std::nullopt, 2}, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["echo"], (Json{{"count", 2}, {"query", "q"}}));
  EXPECT_EQ(server->requests().back().bearer(), state->valid_access_token());
  auto seen = gateway.gateway_vision_callback({"t", "c", "?", "AA", "image/png", {}, {}, {}, 1, 1}, nullptr);
  EXPECT_EQ(seen, (Json{{"answer", "кот"}}));

  // The same search succeeded above, so the failure that follows comes from the missing session
  // alone.
  state->clear_session();
  auto signed_out = gateway.gateway_search_callback({"q", std::nullopt, std::nullopt, 2}, nullptr);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), unauthorized_error());
}

// Pictures up to the 2 MiB budget reach the endpoint whole: their Base64 makes bodies of 1 to 2.8 MB.
TEST_F(GatewayTest, APictureUpToTheBudgetReachesTheVisionEndpointWhole) {
  sign_in();
  server->route("POST", "/v1/vision", [](const FakeRequest&) { return FakeResponse::json(200, {{"answer", "кот"}}); });
  GatewayBackend& gateway = *state;
  for (const std::size_t bytes : {std::size_t{800} << 10, std::size_t{1536} << 10, std::size_t{2097152}}) {
    // Base64 turns every 3 bytes, or a last partial group, into 4 characters. 819200 bytes give
    // 273067 groups and 1092268 characters; 2097152 bytes give 699051 groups and 2796204
    // characters.
    const std::string picture_base64((bytes + 2) / 3 * 4, 'A');
    // Without this the count of one below would include the earlier rounds.
    server->clear_requests();
    auto seen =
        gateway.gateway_vision_callback({"t", "c", "?", picture_base64, "image/jpeg", {}, {}, {}, 1000, 1000}, nullptr);
    ASSERT_TRUE(seen) << bytes << ": " << seen.error().code << " " << seen.error().message;
    EXPECT_EQ(*seen, (Json{{"answer", "кот"}}));
    ASSERT_EQ(server->requests().size(), 1u) << bytes;
    // The length is enough to reveal a body that was cut short on the way.
    EXPECT_EQ(server->requests().back().json()["image_base64"].get<std::string>().size(), picture_base64.size());
  }
}

TEST_F(GatewayTest, AStopBeforeTheCallSendsNothing) {
  sign_in();
  server->clear_requests();
  tools::CancelState registry;
  auto token = tools::cancel_register(registry, "call-1");
  // The token is cancelled before the call sees it, so the call has to check it before sending; a
  // check made only while waiting would leave a request on the server.
  tools::cancel_call(registry, "call-1");
  auto result = state->gateway_search_callback({"q", std::nullopt, std::nullopt, 1}, &token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), stopped_reply());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(GatewayTest, AStopDuringTheWaitEndsItWithin200Milliseconds) {
  sign_in();
  FakeResponse slow = FakeResponse::json(200, {{"answer", "поздно"}});
  // Far longer than the 300 ms before the stop plus the 200 ms allowed, so a timely return cannot
  // be due to the reply arriving.
  slow.delay = 5s;
  server->route("POST", "/v1/vision", [slow](const FakeRequest&) { return slow; });
  tools::CancelState registry;
  auto token = tools::cancel_register(registry, "call-2");
  // Written by the stopper thread and read only after join(), which orders the two accesses, so it
  // needs no atomic.
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 300ms);
    stopped_at = std::chrono::steady_clock::now();
    tools::cancel_call(registry, "call-2");
  });
  auto result = state->gateway_vision_callback({"t", "c", "?", "AA", "image/png", {}, {}, {}, 1, 1}, &token);
  // Taken before join(), so that waiting for the stopper thread does not count towards the
  // measured time.
  const auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), stopped_reply());
  EXPECT_LT(returned_at - stopped_at, 200ms);
}

TEST_F(GatewayTest, WithoutATokenTheCallRunsToItsEnd) {
  sign_in();
  FakeResponse slow = FakeResponse::json(200, {{"results", Json::array()}});
  // The delay makes the call really wait, which exercises the waiting path with a null token.
  slow.delay = 300ms;
  server->route("POST", "/v1/search", [slow](const FakeRequest&) { return slow; });
  EXPECT_EQ(state->gateway_search_callback({"q", std::nullopt, std::nullopt, 1}, nullptr),
            (Json{{"results", Json::array()}}));
}

TEST_F(GatewayTest, ConnectionsCallsReportOnlyTheMessage) {
  sign_in();
  server->route("POST", "/oauth/mailru/start", [](const FakeRequest& r) {
    return FakeResponse::json(200, {{"url", "https://oauth.example/?p=" + r.json()["p"].get<std::string>()}});
  });
  EXPECT_EQ(connections_backend_call(*state, "/oauth/mailru/start", Json{{"p", "1"}}),
            (Json{{"url", "https://oauth.example/?p=1"}}));
  // A scripted reply takes precedence over the route registered above for the same path.
  server->script("POST", "/oauth/mailru/start", FakeResponse::error(502, "provider_down", "Провайдер недоступен"));
  auto failed = connections_backend_call(*state, "/oauth/mailru/start", Json::object());
  ASSERT_FALSE(failed);
  // The error here is the bare message: neither the code "provider_down" nor the status 502 is
  // passed on to the caller.
  EXPECT_EQ(failed.error(), "Провайдер недоступен");
}

}  // namespace
}  // namespace nivora::backend::testing
