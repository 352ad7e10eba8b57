// The account, pass-through and trace-upload commands against the fake backend.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/backend/backend_fixture.hpp"

namespace nivora::backend::testing {
namespace {

using namespace std::chrono_literals;
using CommandTest = BackendFixture;
using fake::FakeRequest;
using fake::FakeResponse;

// One sign-in flow. first goes out under first_key, and good or bad under second_key; with bad the
// fake must answer bad_code.
struct SignInCase {
  SignIn kind;
  const char* path;
  const char* first_key;
  const char* second_key;
  std::string first;
  std::string good;
  std::string bad;
  const char* bad_code;
};

std::vector<SignInCase> sign_in_cases() {
  return {
      {SignIn::password_login, "/auth/login", "email", "password", "anna@example.ru", "secret", "wrong",
       "invalid_credentials"},
      {SignIn::registration, "/auth/register", "email", "password", "new@example.ru", "pw", "pw", "email_taken"},
      {SignIn::email_code, "/auth/code/login", "email", "code", "anna@example.ru",
       std::string(fake::FakeAuth::kEmailCode), "000000", "invalid_code"},
      {SignIn::flash_call, "/auth/phone/login", "phone", "code", "+79990001122",
       std::string(fake::FakeAuth::kPhoneCode), "0000", "invalid_code"},
  };
}

// All cases run against one fake, so accounts created by an earlier case are still there for the
// later ones.
TEST_F(CommandTest, EverySignInOpensASessionAndFailsWithTheBackendsError) {
  for (const auto& c : sign_in_cases()) {
    SCOPED_TRACE(c.path);
    // Starts the case signed out, so the token checked after the sign-in cannot be the previous
    // case's.
    state->clear_session();
    server->clear_requests();
    auto info = sign_in_request(*state, c.kind, c.first, c.good, false);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->device_id, kDeviceId);
    EXPECT_EQ((*info->user)[c.first_key], c.first);
    // The fake's token reply carries a fixed balance of 100 credits.
    EXPECT_EQ((*info->balance)["credits"], 100);
    const FakeRequest sent = server->requests().back();
    EXPECT_EQ(sent.path, c.path);
    EXPECT_FALSE(sent.header("authorization"));
    Json expected = Json::object();
    expected[c.first_key] = c.first;
    expected[c.second_key] = c.good;
    expected["os"] = "linux";
    expected["os_version"] = "12 (6.1.0)";
    expected["hardware_id"] = kHardwareId;
    expected["expect_guest_upgrade"] = false;
    EXPECT_EQ(sent.body, expected.dump());  // keys in byte order
    EXPECT_TRUE(state->valid_access_token());

    // A refused sign-in leaves the session it found.
    const auto before = state->session_snapshot().access_token;
    // The refusal is tried while the session from the good attempt is held. The token snapshot
    // taken just before must still match afterwards.
    auto refused = sign_in_request(*state, c.kind, c.first, c.bad, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.bad_code);
    EXPECT_EQ(state->session_snapshot().access_token, before);
  }
}

TEST_F(CommandTest, AGuestSessionAsksForItsUpgradeAndShowsItsToken) {
  ASSERT_TRUE(auth_guest(*state));
  ASSERT_TRUE(state->session_is_guest());
  // Taken before the sign-in, because the account's token then replaces the guest's in the
  // session.
  const auto guest_token = state->valid_access_token();
  ASSERT_TRUE(sign_in_request(*state, SignIn::password_login, "anna@example.ru", "secret", false));
  const FakeRequest sent = server->requests().back();
  // The call passes false as its last argument, as in the table test, yet true is sent: holding a
  // guest session is enough to ask for the upgrade.
  EXPECT_EQ(sent.json()["expect_guest_upgrade"], true);
  EXPECT_EQ(sent.bearer(), guest_token);
  EXPECT_FALSE(state->session_is_guest());
}

TEST_F(CommandTest, TheUpgradeFlagIsDecidedBeforeARefusedRefreshClearsTheGuest) {
  ASSERT_TRUE(auth_guest(*state));
  // Ages the guest's access token far enough that the client tries to refresh it before signing
  // in.
  advance_clock(900s);
  // A scripted reply answers one request ahead of the route, so the refresh is refused although
  // the fake still knows the guest's refresh token.
  server->script("POST", "/auth/refresh", FakeResponse::error(401, "invalid_refresh_token", "Сессия истекла"));
  ASSERT_TRUE(sign_in_request(*state, SignIn::password_login, "anna@example.ru", "secret", false));
  const FakeRequest sent = server->requests().back();
  EXPECT_EQ(sent.path, "/auth/login");
  // The refused refresh has removed the guest session, hence no bearer below. The flag is still
  // true, so it must have been worked out before the refresh; computed afterwards it would be
  // false.
  EXPECT_EQ(sent.json()["expect_guest_upgrade"], true);
  EXPECT_FALSE(sent.header("authorization"));
}

TEST_F(CommandTest, SignInRepliesWithoutATokenOrWith401ChangeNothing) {
  sign_in();
  const auto before = state->session_snapshot().access_token;
  // A default reply has no body and so no access token. The client must report bad_response and
  // not open a session without a token.
  FakeResponse empty;
  server->script("POST", "/auth/login", empty);
  auto blank = sign_in_request(*state, SignIn::password_login, "anna@example.ru", "secret", false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, "bad_response");

  server->script("POST", "/auth/login", FakeResponse::json(401, Json::object()));
  auto refused = sign_in_request(*state, SignIn::password_login, "anna@example.ru", "secret", false);
  ASSERT_FALSE(refused);
  // The empty object gives neither a code nor a message, so the client supplies both: unauthorized
  // for the 401, and its text for a missing description.
  EXPECT_EQ(refused.error(), (BackendError{"unauthorized", std::string(kMessageNoDescription), 401, std::nullopt}));
  // A 401 from a sign-in means the credentials were refused, not that the held token expired.
  // Refreshing here would spend the refresh token for nothing.
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 0u);
  EXPECT_EQ(state->session_snapshot().access_token, before);
}

TEST_F(CommandTest, GuestEntryNeverSendsTheBearerAndReplacesTheSession) {
  sign_in();
  auto guest = auth_guest(*state);
  ASSERT_TRUE(guest);
  const FakeRequest sent = server->requests().back();
  // A valid account token is held at this point and still must not be sent, unlike in a guest's
  // sign-in, where the bearer goes along.
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_EQ(sent.body, R"j({"hardware_id":"ab12","os":"linux","os_version":"12 (6.1.0)"})j");
  EXPECT_EQ((*guest->user)["is_guest"], true);
  EXPECT_TRUE(state->session_is_guest());
}

TEST_F(CommandTest, CodeRequestsPassTheReplyThrough) {
  sign_in();
  auto sent = auth_send_code(*state, "anna@example.ru", "password_reset");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (Json{{"sent", true}}));
  EXPECT_EQ(server->requests().back().body, R"({"email":"anna@example.ru","purpose":"password_reset"})");
  EXPECT_FALSE(server->requests().back().header("authorization"));

  server->script("POST", "/auth/code", FakeResponse{});
  // An empty reply body becomes a null value and not an error. The empty address and purpose are
  // not rejected by the client either.
  EXPECT_EQ(auth_send_code(*state, "", ""), Json());

  server->script("POST", "/auth/phone/call", FakeResponse::error(429, "too_often", "Подождите минуту"));
  auto limited = auth_request_flash_call(*state, "+7999");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), (BackendError{"too_often", "Подождите минуту", 429, std::nullopt}));
  // The scripted 429 was used up by the call before, so the fake's normal route answers this one.
  EXPECT_EQ(auth_request_flash_call(*state, "+7999"), (Json{{"call_requested", true}}));
}

TEST_F(CommandTest, RestoreTurnsTheStoredTokenIntoASession) {
  // The result has two layers: the outer one says whether restoring failed, the inner one whether
  // there was a session to restore. An empty store is a success with nothing inside, and costs no
  // request.
  auto nothing = auth_restore(*state);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(server->requests().empty());

  // Puts a token in the store directly, as if an earlier run of the application had left it there.
  // No access token is held yet.
  ASSERT_TRUE(secrets->write(kRefreshKey, auth.issue_refresh_token("anna@example.ru")));
  // The refresh reply says 100 credits and /me says 7, so the 7 expected below shows that the
  // account data is taken from /me.
  auth.set_me_extra({{"balance", {{"credits", 7}}}, {"beta_notice_required", true}});
  auto restored = auth_restore(*state);
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_TRUE(*restored);
  EXPECT_EQ(serialize_account_info(**restored).dump(),
            R"({"user":{"email":"anna@example.ru","id":"u-1","is_guest":false},"balance":{"credits":7},)"
            R"("beta_notice_required":true,"device_id":"device-1"})");

  // A held session does not spare the refresh: restore always renews.
  EXPECT_TRUE(auth_restore(*state));
  // The fake accepts a refresh token once. The second restore can therefore succeed only if the
  // first one wrote the rotated token back to the store.
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 2u);
  EXPECT_EQ(server->count("GET", "/me"), 2u);
}

TEST_F(CommandTest, RestoreReadsMeLeniently) {
  sign_in();
  // This reply has no user or balance, and its flag is a string. Restore still succeeds: the user
  // stays empty although the refresh reply contained one, and "yes" counts as false.
  server->script("GET", "/me", FakeResponse::json(200, {{"beta_notice_required", "yes"}}));
  auto restored = auth_restore(*state);
  ASSERT_TRUE(restored && *restored);
  EXPECT_FALSE((*restored)->user);
  EXPECT_FALSE((*restored)->beta_notice_required);
}

TEST_F(CommandTest, RestoreFailuresKeepOrDropTheStoredToken) {
  sign_in();
  // A second client on an address where no server is expected. It shares the secret store with
  // state, so it finds the token that sign_in stored.
  auto offline = make_state("http://127.0.0.1:1");
  auto unreachable = auth_restore(*offline);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "network_unavailable");
  EXPECT_TRUE(stored_refresh_token());  // a later restore can still succeed

  secrets->fail_with("keyring locked");
  auto locked = auth_restore(*state);
  // Reset before the assertions, so that a failing ASSERT does not leave the store broken and the
  // next restore can read the token again.
  secrets->fail_with(std::nullopt);
  ASSERT_FALSE(locked);
  // The store's own text becomes the message, and status 0 marks an error that did not come from
  // an HTTP reply.
  EXPECT_EQ(locked.error(), (BackendError{"secure_store", "keyring locked", 0, std::nullopt}));

  // In contrast to the two failures above, a 401 is the backend's final word on the token, so the
  // client drops it from the store.
  server->script("POST", "/auth/refresh", FakeResponse::error(401, "invalid_refresh_token", "Сессия истекла"));
  auto refused = auth_restore(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(backend_info(*state)["has_stored_session"], false);
}

TEST_F(CommandTest, LogoutSendsTheRefreshTokenAndAlwaysSignsOut) {
  sign_in();
  // Read before logging out, since logout removes it from the store.
  const auto refresh_token = stored_refresh_token();
  auth_logout(*state);
  const FakeRequest sent = server->requests().back();
  EXPECT_EQ(sent.path, "/auth/logout");
  EXPECT_EQ(sent.json(), (Json{{"refresh_token", *refresh_token}}));
  EXPECT_FALSE(sent.header("authorization"));
  // The fake erases the token it was sent, so this shows that the session was ended on the backend
  // too and not just forgotten locally.
  EXPECT_FALSE(auth.live_refresh_tokens().contains(*refresh_token));
  EXPECT_FALSE(state->session_snapshot().access_token);
  EXPECT_FALSE(stored_refresh_token());

  // Nothing stored: nothing sent.
  server->clear_requests();
  auth_logout(*state);
  EXPECT_TRUE(server->requests().empty());

  // Offline or refused: signed out all the same.
  auto offline = make_state("http://127.0.0.1:1");
  // Gives the offline client a session without any request. Its refresh token lands in the shared
  // store, which is why stored_refresh_token can check below that it was removed.
  ASSERT_TRUE(offline->store_token_response(Json::parse(R"({"access_token":"a","refresh_token":"r"})")));
  auth_logout(*offline);
  EXPECT_FALSE(offline->session_snapshot().access_token);
  EXPECT_FALSE(stored_refresh_token());
}

TEST_F(CommandTest, PasswordResetSignsInOnlyWithTheRightCode) {
  ASSERT_TRUE(auth_guest(*state));
  auto wrong = auth_reset_password(*state, "anna@example.ru", "999999", "new-secret");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "invalid_code");
  // A refused reset leaves the guest session in place, as a refused sign-in does.
  EXPECT_TRUE(state->session_is_guest());

  auto reset = auth_reset_password(*state, "anna@example.ru", std::string(fake::FakeAuth::kEmailCode), "new-secret");
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ((*reset->user)["email"], "anna@example.ru");
  EXPECT_FALSE(state->session_is_guest());
  const FakeRequest sent = server->requests().back();
  EXPECT_EQ(sent.body, R"j({"code":"123456","email":"anna@example.ru","os":"linux","os_version":"12 (6.1.0)",)j"
                       R"("password":"new-secret"})");
  // The guest session was still held when the reset was sent, but its bearer is left out. The body
  // has no expect_guest_upgrade either.
  EXPECT_FALSE(sent.header("authorization"));
  // Signing in with the new password proves that the reset changed the account itself, not just
  // the local session.
  EXPECT_TRUE(sign_in_request(*state, SignIn::password_login, "anna@example.ru", "new-secret", false));
}

TEST_F(CommandTest, ApiRequestMethods) {
  sign_in();
  for (const char* method : {"GET", "POST", "PUT"}) {
    // Echoes the method that arrived, so the test sees what was really sent and not what the
    // caller wrote.
    server->route(method, "/v1/account", [](const FakeRequest& r) {
      return FakeResponse::json(200, {{"got", r.method}});
    });
  }
  struct Case {
    const char* method;
    std::optional<std::string> sent;  // none: refused
    const char* message;
  };
  // Method names are upper-cased but not trimmed: " GET" keeps its space and is refused.
  // Upper-casing covers all of Unicode's one-to-many mappings needed here, so "straße" grows by a
  // letter to STRASSE in the message.
  const Case cases[] = {
      {"get", "GET", ""},
      {"Post", "POST", ""},
      {"pUt", "PUT", ""},
      {"delete", std::nullopt, "Метод DELETE не поддерживается"},
      {" GET", std::nullopt, "Метод  GET не поддерживается"},
      {"straße", std::nullopt, "Метод STRASSE не поддерживается"},
  };
  for (const auto& c : cases) {
    server->clear_requests();
    // The path has no leading slash, yet it must reach the route registered as /v1/account.
    auto reply = api_request(*state, c.method, "v1/account", Json());
    if (c.sent) {
      ASSERT_TRUE(reply) << c.method;
      EXPECT_EQ((*reply)["got"], *c.sent);
    } else {
      ASSERT_FALSE(reply) << c.method;
      EXPECT_EQ(reply.error(), (BackendError{"bad_request", c.message, 0, std::nullopt}));
      // An unsupported method is turned down before anything is sent, which is also why its error
      // has status 0.
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

TEST_F(CommandTest, ApiRequestBodies) {
  sign_in();
  server->route("POST", "/v1/account", [](const FakeRequest&) { return FakeResponse::json(200, Json::object()); });
  server->route("GET", "/v1/account", [](const FakeRequest&) { return FakeResponse::json(200, Json::object()); });
  // A null body means no body at all: the request goes out empty, not with the text "null".
  ASSERT_TRUE(api_request(*state, "POST", "/v1/account", Json()));
  EXPECT_EQ(server->requests().back().body, "");
  // A body given with GET is sent as well, with its JSON content type, and is not dropped or
  // turned into a query.
  ASSERT_TRUE(api_request(*state, "GET", "v1/account", Json{{"q", 1}}));
  EXPECT_EQ(server->requests().back().body, R"({"q":1})");
  EXPECT_EQ(server->requests().back().header("content-type"), "application/json");

  state->clear_session();
  auto signed_out = api_request(*state, "GET", "/v1/account", Json());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), unauthorized_error());
}

TEST_F(CommandTest, PublicGetUsesOnlyAFreshTokenAndNeverRefreshes) {
  server->route("GET", "/config", [](const FakeRequest&) { return FakeResponse::json(200, {{"feature", true}}); });
  EXPECT_EQ(api_public_get(*state, "config"), (Json{{"feature", true}}));
  EXPECT_FALSE(server->requests().back().header("authorization"));

  // Tokens issued from here on last 90 s. At once the token has 90 s left and is sent; after the
  // clock moves 60 s it has 30 s left, which the client treats as too close to expiry to use.
  auth.set_expires_in(Json(90));
  sign_in();
  EXPECT_TRUE(api_public_get(*state, "/config"));
  EXPECT_EQ(server->requests().back().bearer(), state->valid_access_token());
  advance_clock(60s);  // 30 s left
  EXPECT_TRUE(api_public_get(*state, "/config"));
  // The request is still made, only without the token, where other calls would refresh first.
  EXPECT_FALSE(server->requests().back().header("authorization"));
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 0u);

  // The fake needs a bearer for /me, so the anonymous request gets a 401. That error is returned
  // as it is, with no refresh and second try.
  auto refused = api_public_get(*state, "/me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(server->count("POST", "/auth/refresh"), 0u);

  FakeResponse broken;
  broken.body = "not json";
  server->script("GET", "/config", broken);
  // A body that cannot be parsed gives a null value and not an error; the same holds for the body
  // cut off halfway below.
  EXPECT_EQ(api_public_get(*state, "/config"), Json());
  FakeResponse half = FakeResponse::json(200, {{"long", std::string(64, 'x')}});
  half.drop = FakeResponse::Drop::mid_body;
  server->script("GET", "/config", half);
  EXPECT_EQ(api_public_get(*state, "/config"), Json());
}

TEST_F(CommandTest, BackendInfoReportsTheIdentityAndAStoredSession) {
  auto info = backend_info(*state);
  // Compares the whole text, so the order of the members counts as well as their values.
  EXPECT_EQ(info.dump(), R"({"base_url":")" + server->base_url() +
                             R"(","device_id":"device-1","app_version":"1.6.7","os":"linux",)"
                             R"j("os_version":"12 (6.1.0)","has_stored_session":false})j");
  // An empty token still counts as a stored session, since the check is for presence and not
  // content. A store that cannot be read counts as having none.
  ASSERT_TRUE(secrets->write(kRefreshKey, ""));
  EXPECT_EQ(backend_info(*state)["has_stored_session"], true);
  secrets->fail_with("keyring locked");
  EXPECT_EQ(backend_info(*state)["has_stored_session"], false);
  secrets->fail_with(std::nullopt);
}

// Unpacks a whole gzip stream in one call. The result is limited to 65536 bytes; with a longer
// text inflate could not reach the end of the stream and the check would fail.
std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, so a bare deflate or zlib
  // stream is rejected.
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 16, '\0');
  // next_in may be declared without const, depending on how zlib is configured; inflate does not
  // write to its input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to what was really produced, because the rest is still zero bytes.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(TraceUpload, GzipHasTheFixedHeader) {
  for (const std::string& text : {std::string(), std::string(R"({"steps":["один","два"]})")}) {
    auto compressed = gzip_upload_body(text);
    ASSERT_TRUE(compressed);
    // The length is given because the header contains zero bytes: built from the literal alone,
    // the string would end after its first three bytes.
    EXPECT_EQ(compressed->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gunzip(*compressed), text);
  }
}

TEST_F(CommandTest, UploadTraceStoresTheCompressedTrace) {
  sign_in();
  // One letter repeated compresses very well, so the compressed size is clearly different from the
  // text's 2000 bytes.
  const std::string trace(2000, 'a');
  auto key = upload_trace(*state, "task-7", trace);
  ASSERT_TRUE(key) << key.error().message;
  ASSERT_TRUE(key->is_string());
  // The returned object key is the one the fake files the upload under, so it leads straight to
  // the stored bytes.
  const auto uploaded = auth.upload(key->get<std::string>());
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(gunzip(*uploaded), trace);
  const auto requests = server->requests();
  // An upload makes two requests: first the POST that asks for an address, then the PUT of the
  // data. The asking one is therefore second to last.
  const FakeRequest& asked = requests[requests.size() - 2];
  EXPECT_EQ(asked.json()["size_bytes"], uploaded->size());  // compressed, not the text's length
  EXPECT_LT(uploaded->size(), trace.size());
  const FakeRequest& put = requests.back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("content-type"), "application/gzip");
  // The presigned address carries its own permission, so neither the session's token nor the
  // device id is passed on to the storage host.
  EXPECT_FALSE(put.header("authorization"));
  EXPECT_FALSE(put.header("x-device-id"));
}

TEST_F(CommandTest, UploadTraceReplies) {
  sign_in();
  const std::string upload = server->url("/upload/t.gz");
  // An object_key that is not a string gives a null result, but the upload itself still succeeds,
  // here with an empty trace.
  server->script("POST", "/telemetry/trace", FakeResponse::json(200, {{"upload_url", upload}, {"object_key", 5}}));
  EXPECT_EQ(upload_trace(*state, "t", ""), Json());

  // Null and a number both count as no address. The upload must stop there, without a PUT.
  for (const Json& missing : {Json(), Json(3)}) {
    server->clear_requests();
    server->script("POST", "/telemetry/trace", FakeResponse::json(200, {{"upload_url", missing}}));
    auto refused = upload_trace(*state, "t", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (BackendError{"bad_response", "Backend не вернул upload_url", 0, std::nullopt}));
    EXPECT_EQ(server->count("PUT", "/upload/t.gz"), 0u);
  }

  struct Case {
    int status;
    const char* message;
  };
  // The message is built from the status and its standard phrase. 599 has no such phrase, so the
  // placeholder text appears.
  for (const Case c : {Case{403, "Object Storage вернул 403 Forbidden"},
                       Case{599, "Object Storage вернул 599 <unknown status code>"}}) {
    // Scripted again in each round because a scripted reply serves one request.
    server->script("POST", "/telemetry/trace", FakeResponse::json(200, {{"upload_url", upload}}));
    server->script("PUT", "/upload/t.gz", FakeResponse::json(c.status, Json::object()));
    auto failed = upload_trace(*state, "t", "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (BackendError{"trace_upload_failed", c.message, static_cast<std::uint16_t>(c.status), std::nullopt}));
  }
}

TEST(TraceUpload, PresignedAddressCheck) {
  struct Case {
    const char* upload;
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"https://storage.example/put?sig=1", "https://api.nivora.example", true},
      {"HTTPS://storage.example/put", "https://api.nivora.example", false},
      {"http://127.0.0.1:9000/x", "https://api.nivora.example", false},
      {"http://127.0.0.1:9000/x", "http://localhost:8080", true},
      {"http://localhost/x", "http://127.0.0.1:8080", true},
      {"http://localhost.evil/x", "http://localhost:8080", false},
      {"http://localhost@evil.example/x", "http://localhost:8080", false},
      {"http://127.0.0.1.evil.example/x", "http://127.0.0.1:8080", false},
      {"http://localhost/x", "http://localhost.evil:8080", false},
      {"ftp://localhost/x", "http://localhost:8080", false},
  };
  for (const auto& c : cases) {
    auto checked = check_presigned_url(c.upload, c.base);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.upload << " with " << c.base;
    if (!checked) {
      EXPECT_EQ(checked.error(),
                (BackendError{"unsafe_upload_url", "Presigned URL должен использовать HTTPS", 0, std::nullopt}));
    }
  }
}

}  // namespace
}  // namespace nivora::backend::testing
