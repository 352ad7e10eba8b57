// The client's session rules: token replies, validity, URL joins, headers, error mapping, base address.
#include <gtest/gtest.h>

#include "tests/backend/backend_fixture.hpp"

namespace nivora::backend::testing {
namespace {

using SessionTest = BackendFixture;

// lifetime_s and beta hold what the client should end up with, not what the reply says: a negative
// expires_in expects the 900-second default, and 100000 expects the 86400 cap.
struct TokenCase {
  const char* name;
  const char* reply;
  std::uint64_t lifetime_s;
  bool beta;
};

// Only a non-negative JSON integer counts as a lifetime. 3600.0 and "3600" fall back to 900 just
// as a missing field does, while 0 is kept as given. The beta flag is equally strict: the string
// "true" and the number 1 both read as false.
TEST_F(SessionTest, TokenRepliesAreReadByTheirTypes) {
  const TokenCase cases[] = {
      {"no expires_in", R"({"access_token":"a"})", 900, false},
      {"negative", R"({"access_token":"a","expires_in":-5})", 900, false},
      {"decimal point", R"({"access_token":"a","expires_in":3600.0})", 900, false},
      {"string", R"({"access_token":"a","expires_in":"3600"})", 900, false},
      {"capped", R"({"access_token":"a","expires_in":100000})", 86400, false},
      {"zero", R"({"access_token":"a","expires_in":0})", 0, false},
      {"plain", R"({"access_token":"a","expires_in":120,"beta_notice_required":true})", 120, true},
      {"beta as string", R"({"access_token":"a","beta_notice_required":"true"})", 900, false},
      {"beta as number", R"({"access_token":"a","beta_notice_required":1})", 900, false},
  };
  for (const auto& c : cases) {
    auto info = state->store_token_response(Json::parse(c.reply));
    ASSERT_TRUE(info) << c.name;
    // The lifetime is in seconds and the expiry in milliseconds on the settable clock, so
    // expires_in 120 must give the clock's value plus 120 000.
    EXPECT_EQ(state->session_snapshot().expires_at_ms, clock_ms.load() + c.lifetime_s * 1000) << c.name;
    EXPECT_EQ(info->beta_notice_required, c.beta) << c.name;
    EXPECT_EQ(info->device_id, kDeviceId) << c.name;
  }
}

TEST_F(SessionTest, AReplyWithoutAStringAccessTokenChangesNothing) {
  // A full session is stored first, so that a rejected reply has something it could wrongly
  // overwrite.
  ASSERT_TRUE(
      state->store_token_response(Json::parse(R"({"access_token":"old","refresh_token":"r1","user":{"id":1}})")));
  // The first two replies carry r2 beside a missing or numeric access token. If the refresh token
  // were written before the access token was checked, r2 would turn up in the store. The last two
  // are valid JSON but not objects, and must give the same error rather than throw.
  for (const char* reply : {R"({"refresh_token":"r2"})", R"({"access_token":5,"refresh_token":"r2"})", "null", "[]"}) {
    auto stored = state->store_token_response(Json::parse(reply));
    ASSERT_FALSE(stored) << reply;
    EXPECT_EQ(stored.error(), (BackendError{"bad_response", "В ответе нет access_token", 0, std::nullopt}));
    EXPECT_EQ(state->session_snapshot().access_token, "old");
    EXPECT_EQ(stored_refresh_token(), "r1");
  }
}

// A missing refresh_token and an explicit null both mean "keep the one you have"; the access token
// in the same reply is still taken. Without this rule, a reply that renews only the access token
// would lose r1.
TEST_F(SessionTest, RefreshTokenIsReplacedOnlyByAString) {
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"a","refresh_token":"r1"})")));
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"b"})")));
  EXPECT_EQ(stored_refresh_token(), "r1");
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"c","refresh_token":null})")));
  EXPECT_EQ(stored_refresh_token(), "r1");
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"d","refresh_token":"r2"})")));
  EXPECT_EQ(stored_refresh_token(), "r2");
}

// The refresh token has to reach the secret store before the session in memory changes. In the
// other order, a failed write would leave access token b in use beside the stored r1.
TEST_F(SessionTest, AFailedSecretWriteKeepsThePreviousSession) {
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"a","refresh_token":"r1"})")));
  secrets->fail_with("keyring locked");
  auto stored = state->store_token_response(Json::parse(R"({"access_token":"b","refresh_token":"r2"})"));
  // The failure is lifted before the checks, which read the stored token back.
  secrets->fail_with(std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), (BackendError{"secure_store", "keyring locked", 0, std::nullopt}));
  EXPECT_EQ(state->valid_access_token(), "a");
  EXPECT_EQ(stored_refresh_token(), "r1");
}

// A guest is a session whose user is an object with is_guest equal to the boolean true; the string
// "true" or an object wrapped in an array does not qualify.
TEST_F(SessionTest, GuestTestAndUserReplacement) {
  struct Case {
    const char* reply;
    bool guest;
  };
  const Case cases[] = {
      {R"({"access_token":"a","user":{"is_guest":true}})", true},
      {R"({"access_token":"a","user":{"is_guest":"true"}})", false},
      {R"({"access_token":"a","user":[{"is_guest":true}]})", false},
      {R"({"access_token":"a","user":{"is_guest":false}})", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(state->store_token_response(Json::parse(c.reply)));
    EXPECT_EQ(state->session_is_guest(), c.guest) << c.reply;
  }
  // Unlike the refresh token, the user is not carried over: a reply without one drops the stored
  // guest, and the guest answer turns false with it.
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"a","user":{"is_guest":true}})")));
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"b"})")));
  EXPECT_FALSE(state->session_snapshot().user.has_value());
  EXPECT_FALSE(state->session_is_guest());
}

// The bound is strict: expires_in 100 gives 100 000 ms, and once the two steps have used 40 000 of
// them the token is no longer handed out. A lifetime of 60 seconds or less is therefore accepted
// but never valid.
TEST_F(SessionTest, ValidityNeedsMoreThanSixtySecondsLeft) {
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"a","expires_in":100})")));
  advance_clock(std::chrono::milliseconds(39'999));  // 60 001 ms left
  EXPECT_EQ(state->valid_access_token(), "a");
  advance_clock(std::chrono::milliseconds(1));  // exactly 60 000 ms left
  EXPECT_EQ(state->valid_access_token(), std::nullopt);
  // Running out does not end the session: the token stays for the refresh to replace.
  EXPECT_EQ(state->session_snapshot().access_token, "a");
}

TEST_F(SessionTest, ClearingEmptiesTheSessionAndTheStore) {
  state->clear_session();  // nothing stored: silent
  // The reply fills the access token, the user and the refresh token, so the clear below has
  // something to remove in each place.
  ASSERT_TRUE(state->store_token_response(Json::parse(R"({"access_token":"a","refresh_token":"r","user":{}})")));
  state->clear_session();
  const auto session = state->session_snapshot();
  EXPECT_FALSE(session.access_token || session.user);
  EXPECT_EQ(session.expires_at_ms, 0u);
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
}

TEST_F(SessionTest, BackendUrlJoins) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.example/", "//me", "https://api.example/me"},
      {"https://api.example", "me", "https://api.example/me"},
      {"https://api.example//", "/v1/x?a=1&b=%20c", "https://api.example/v1/x?a=1&b=%20c"},
      {"https://api.example", "", "https://api.example/"},
      {"https://api.example/base/", "/a/b/", "https://api.example/base/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_state(c.base)->backend_url(c.path), c.url) << c.base << " + " << c.path;
}

TEST_F(SessionTest, HeadersFollowTheLanguageAndDropUnsendableValues) {
  // Flattening to "name=value" in list order makes the comparisons check the order of the headers
  // as well as their content.
  auto names = [](const std::vector<HttpHeader>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name + "=" + h.value);
    return out;
  };
  EXPECT_EQ(names(state->backend_headers()),
            (std::vector<std::string>{"X-Device-ID=device-1", "X-App-Version=1.6.7", "X-Nivora-Locale=ru"}));
  // The same state answers with the new locale, so the language is read on each call and not fixed
  // at creation.
  english = true;
  EXPECT_EQ(names(state->backend_headers()).back(), "X-Nivora-Locale=en");

  BackendSettings settings;
  settings.base_url = server->base_url();
  // A line break cannot stand in a header value, so the whole X-Device-ID header is left out
  // rather than cleaned up. The tab in the version below is allowed and is sent as it is.
  settings.device_id = "dev\nice";
  settings.app_version = "1.6.7\t";
  settings.secrets = secrets;
  // These settings name no language source, so the locale is ru even though english is still true.
  auto odd = BackendState::create(std::move(settings));
  ASSERT_TRUE(odd);
  EXPECT_EQ(names((*odd)->backend_headers()),
            (std::vector<std::string>{"X-App-Version=1.6.7\t", "X-Nivora-Locale=ru"}));
}

// A string code in the error object wins over the status, even when it is empty. Otherwise 401,
// 403, 404 and 429 have codes of their own, and the other statuses here, 500 and 302, become
// http_error.
TEST(BackendErrors, BackendRepliesMapByCodeThenStatus) {
  struct Case {
    const char* body;
    std::uint16_t status;
    BackendError expected;
  };
  const std::string no_text = std::string(kMessageNoDescription);
  // In the expected errors Json() is a details field that was sent as null, while std::nullopt
  // means none was sent. The two must stay distinct.
  const Case cases[] = {
      {"null", 404, {"not_found", no_text, 404, std::nullopt}},
      {R"({"error":{"code":"payment_required","message":"Пополните баланс","details":null}})",
       402,
       {"payment_required", "Пополните баланс", 402, Json()}},
      {R"({"error":"boom"})", 500, {"http_error", no_text, 500, std::nullopt}},
      {R"({"error":{"message":"нет"}})", 401, {"unauthorized", "нет", 401, std::nullopt}},
      {R"({"error":{"code":5}})", 403, {"forbidden", no_text, 403, std::nullopt}},
      {"{}", 429, {"rate_limited", no_text, 429, std::nullopt}},
      {R"({"error":{"code":""}})", 400, {"", no_text, 400, std::nullopt}},
      {"{}", 302, {"http_error", no_text, 302, std::nullopt}},
      {R"({"error":{"code":"x","details":{"a":1}}})", 422, {"x", no_text, 422, Json{{"a", 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_backend_error(Json::parse(c.body), c.status), c.expected) << c.body;
}

// Whole strings are compared because parsed objects would hide the order of the keys. Absent
// details are left out of the record, whereas an absent user is written as null.
TEST(BackendErrors, RecordsKeepTheirFieldOrder) {
  EXPECT_EQ(serialize_backend_error({"timeout", "m", 0, std::nullopt}).dump(),
            R"({"code":"timeout","message":"m","status":0})");
  EXPECT_EQ(serialize_backend_error({"x", "m", 402, Json()}).dump(),
            R"({"code":"x","message":"m","status":402,"details":null})");
  EXPECT_EQ(serialize_account_info({std::nullopt, Json(5), true, "d"}).dump(),
            R"({"user":null,"balance":5,"beta_notice_required":true,"device_id":"d"})");
}

TEST(BaseAddress, TheOverrideServesOnlyTestModeOnLoopback) {
  struct Case {
    const char* e2e;
    const char* url;
    const char* expected;
  };
  const char* built_in = "https://api.nivora.example";
  const Case cases[] = {
      {"1", "http://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"", "http://localhost:4000/", "http://localhost:4000/"},
      {"1", "https://[::1]:4000", "https://[::1]:4000"},
      {"1", "http://LOCALHOST:1", "http://LOCALHOST:1"},
      {nullptr, "http://127.0.0.1:4000", built_in},
      {"1", "http://localhost.evil:4000", built_in},
      {"1", "http://127.0.0.1@evil.example", built_in},
      {"1", "http://10.0.0.1", built_in},
      {"1", "ftp://127.0.0.1/", built_in},
      {"1", "not a url", built_in},
      {"1", nullptr, built_in},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is not allowed, hence the substitute text for the case without
    // a URL.
    EXPECT_EQ(resolve_backend_base_url(built_in, c.e2e, c.url), c.expected) << (c.url ? c.url : "(none)");
  }
}

// One replacement stands for the longest prefix that could still begin a character: E2 82 gives
// one. After ED the byte A0 is already impossible, so ED, A0 and 80 give one each.
TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal "a\xFF" is closed before "b" because b is a hex digit and would be read as part of
  // the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"при\xD0", "при" + r},  // cut short at the end
      {"a\xFF"
       "b",
       "a" + r + "b"},  // never a lead byte
      {"\xE2\x82"
       "x",
       r + "x"},                                 // one replacement for the valid prefix
      {"\xED\xA0\x80", r + r + r},               // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a four-byte character stays
      {"\xC0\xAF", r + r},                       // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace nivora::backend::testing
