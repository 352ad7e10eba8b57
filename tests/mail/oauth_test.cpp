// The OAuth connection flow against the fake backend's /oauth routes and the deep link: begin, the link
// comes back, the connection is saved after an XOAUTH2 login at Dovecot, listed as default, and removed
// with its secret; plus the state, expiry, PKCE and consent-URL rules.
#include <openssl/sha.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "src/backend/backend_state.hpp"
#include "src/backend/commands.hpp"
#include "tests/backend/fake_auth.hpp"
#include "tests/mail/mail_app.hpp"

namespace nivora::test {
namespace {

// The value is taken as it stands, with no percent-decoding, and a missing key gives an empty
// string. The search is a plain substring find for "key=".
std::string url_query_value(const std::string& url, const std::string& key) {
  const auto start = url.find(key + "=");
  if (start == std::string::npos) return {};
  const auto end = url.find('&', start);
  // For the deep link used below, "code=" starts at 24 and the next '&' is at 35, so substr(29, 35
  // - 24 - 4 - 1) yields the six characters "code-1". The state comes last in the link, has no '&'
  // after it and runs to the end.
  return url.substr(start + key.size() + 1,
                    end == std::string::npos ? std::string::npos : end - start - key.size() - 1);
}

// Gives each test an app that is already signed in to a fake backend, with Dovecot standing in for
// the provider's mail server. The tests steer the backend's answers by changing start_url and
// callback_reply.
class OauthTest : public MailAppTest {
 protected:
  // The order matters: the fake backend must be running before its base URL can go into the
  // settings, and the account and routes must exist before the sign-in request is sent.
  void SetUp() override {
    MailAppTest::SetUp();
    auto& servers = shared_mail_servers();
    ASSERT_TRUE(servers.error.empty()) << servers.error;
    trust_test_ca(servers.certificates);
    ::setenv("NIVORA_E2E", "1", 1);
    ::setenv("NIVORA_MAIL_PROVIDER_SERVER", ("localhost:" + std::to_string(servers.dovecot->port()) + ":1").c_str(), 1);
    ::setenv("NIVORA_OPEN_URL_LOG", (root / "opened.txt").c_str(), 1);
    auto started = fake::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    auth.install(*backend);
    auth.add_account("anna@example.ru", "secret");
    // The route reads the fixture's members when a request arrives, so a test can still change the
    // replies after SetUp.
    install_oauth_routes();
    backend::BackendSettings settings;
    settings.base_url = backend->base_url();
    settings.device_id = "device-1";
    settings.app_version = "1.6.7";
    // The refresh token and the connection secrets share one prefix and one store, which the tests
    // look into through secrets->contents().
    settings.refresh_token_key = "NIVORA-e2e/refresh-token";
    settings.secrets = secrets;
    auto state = backend::BackendState::create(std::move(settings));
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(backend::sign_in_request(**state, backend::SignIn::password_login, "anna@example.ru", "secret", false));
    // The state is handed to the app only after sign-in succeeded, so the commands run by the
    // tests find a signed-in backend.
    app->states().manage(*state);
  }
  void TearDown() override {
    for (const char* name : {"NIVORA_E2E", "NIVORA_MAIL_PROVIDER_SERVER", "NIVORA_OPEN_URL_LOG"}) ::unsetenv(name);
    // A test's clock may capture a local of its body by reference. That local is gone by now, so
    // the clock is replaced before anything else can call it.
    connections::set_credentials_clock({});
    MailAppTest::TearDown();
  }

  // /oauth/<provider>/start and /callback: the callback checks the PKCE verifier against the challenge.
  void install_oauth_routes() {
    // One wildcard serves any provider name; the path's ending tells start from callback.
    backend->route("POST", "/oauth/*", [this](const fake::FakeRequest& request) {
      const Json body = request.json();
      if (request.path.ends_with("/start")) {
        // Kept for the callback, which can check the verifier only against the challenge of the
        // latest start. The state is the same "st-1" for every start, so tests can begin again and
        // reuse it.
        challenge = body.value("code_challenge", "");
        return fake::FakeResponse::json(200, Json{{"state", "st-1"}, {"authorize_url", start_url}});
      }
      if (request.path.ends_with("/callback")) {
        const std::string verifier = body.value("code_verifier", "");
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
        // PKCE's S256 rule: the challenge must equal the unpadded base64url of the verifier's
        // SHA-256. The digest is raw bytes that may contain zeros, hence the explicit length.
        if (base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) !=
                challenge ||
            body.value("code", "") != "code-1" || body.value("state", "") != "st-1") {
          return fake::FakeResponse::error(400, "bad_request", "PKCE или код не сошлись");
        }
        return fake::FakeResponse::json(200, callback_reply);
      }
      return fake::FakeResponse::error(404, "not_found", "нет такого пути");
    });
  }

  std::unique_ptr<fake::FakeBackend> backend;
  fake::FakeAuth auth;
  std::string challenge;
  std::string start_url = "https://oauth.example.test/authorize?client=1";
  // The token is the password of the kOlga mailbox, so the login at Dovecot can succeed with it.
  // The two spaces in the scope are deliberate: splitting must not produce an empty entry.
  Json callback_reply{{"access_token", kOlga.password},
                      {"expires_in", 3600},
                      {"refresh_token", "refresh-olga"},
                      {"scope", "mail  imap"},
                      {"account", kOlga.name}};
};

// Follows one connection through its whole life; the steps depend on each other, since the link,
// the state and the id are carried from one to the next.
TEST_F(OauthTest, BeginDeepLinkCompleteListAndRemove) {
  auto begun = call("oauth_begin", Json{{"provider", "yandex"}});
  ASSERT_TRUE(begun) << begun.error().dump();
  EXPECT_EQ((*begun)["state"], "st-1");
  // A 32-byte SHA-256 digest is 256 bits, which takes 43 base64 characters at 6 bits each once the
  // '=' padding is left off.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_of("=+/"), std::string::npos);
  // With NIVORA_OPEN_URL_LOG set, the link lands in this file instead of a browser, and it must be
  // the server's URL unchanged.
  std::ifstream opened(root / "opened.txt");
  std::string opened_url;
  std::getline(opened, opened_url);
  EXPECT_EQ(opened_url, start_url);

  // The browser comes back through the deep link of a second launch.
  const std::string link = "NIVORA://oauth/callback?code=code-1&state=st-1";
  // The spaces around the link check that it is trimmed: both the event payload and the pending
  // callback must equal the bare link.
  app->on_second_instance({"/usr/bin/nivora", "  " + link + " "});
  bool emitted = false;
  for (const auto& event : shell.events())
    emitted = emitted || (event.name == "oauth-callback" && event.payload == link);
  EXPECT_TRUE(emitted);
  auto pending = call("oauth_pending_callback");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, link);
  // The pending callback is handed out once; the next call gets null.
  EXPECT_EQ(call("oauth_pending_callback").value(), Json());

  // The code is padded with spaces, and the route accepts only the exact "code-1", so success
  // shows that it was trimmed before being sent.
  auto saved = call("oauth_complete", Json{{"code", " " + url_query_value(link, "code") + " "},
                                           {"state", url_query_value(link, "state")}});
  ASSERT_TRUE(saved) << saved.error().dump();
  EXPECT_EQ((*saved)["auth"], "oauth");
  EXPECT_EQ((*saved)["account"], kOlga.name);
  EXPECT_EQ((*saved)["scopes"], Json::array({"mail", "imap"}));
  EXPECT_EQ((*saved)["display_name"], "Яндекс Почта");
  auto list = call("connections_list");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["default"], true);
  const std::string id = (*list)[0]["id"];
  // The secret's key contains the connection's id, so the same key can be checked again after the
  // removal.
  EXPECT_EQ(secrets->contents().count("NIVORA-e2e/connection/" + id + "/oauth"), 1u);

  // The mail tools log in with the token.
  const Json folders = tool("email_folders");
  EXPECT_EQ(folders["ok"], true) << folders.dump();

  // A second completion with the same state finds nothing pending.
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}).error(),
            refusal("oauth_state_invalid", "Подключение устарело: нажмите «Подключить» ещё раз"));

  ASSERT_TRUE(call("connection_remove", Json{{"id", id}}));
  EXPECT_EQ(call("connections_list").value(), Json::array());
  EXPECT_EQ(secrets->contents().count("NIVORA-e2e/connection/" + id + "/oauth"), 0u);
}

TEST_F(OauthTest, StateMismatchAndExpiryConsumeThePendingBegin) {
  std::uint64_t now = 1'000'000;
  // Captured by reference, so adding to now moves the app's clock without waiting.
  connections::set_credentials_clock([&] { return now; });
  ASSERT_TRUE(call("oauth_begin", Json{{"provider", "yandex"}}));
  // A wrong state is refused and also uses up the pending begin, which is why the right state
  // fails just after it.
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "other"}}).error(),
            refusal("oauth_state_invalid", "Подключение устарело: нажмите «Подключить» ещё раз"));
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}).error(),
            refusal("oauth_state_invalid", "Подключение устарело: нажмите «Подключить» ещё раз"));
  ASSERT_TRUE(call("oauth_begin", Json{{"provider", "yandex"}}));
  // The limit is exclusive: at exactly 600,000 past the begin it has expired, while at 599,999,
  // below, it still completes.
  now += 600'000;
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}).error(),
            refusal("oauth_state_invalid", "Подключение устарело: нажмите «Подключить» ещё раз"));
  ASSERT_TRUE(call("oauth_begin", Json{{"provider", "yandex"}}));
  now += 599'999;
  EXPECT_TRUE(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}));
}

TEST_F(OauthTest, BeginRefusals) {
  EXPECT_EQ(call("oauth_begin", Json{{"provider", "Yandex"}}).error(),
            refusal("failed", "Неизвестный провайдер подключения: «Yandex»"));
  // The message quotes at most 32 characters of the name, so 40 letters come back as 32.
  EXPECT_EQ(call("oauth_begin", Json{{"provider", std::string(40, 'a')}}).error(),
            refusal("failed", "Неизвестный провайдер подключения: «" + std::string(32, 'a') + "»"));
  // Three ways to fail the https rule: plain http, https with no host, and a different scheme.
  for (const char* bad : {"http://oauth.example.test/x", "https://", "javascript:alert(1)"}) {
    start_url = bad;
    EXPECT_EQ(call("oauth_begin", Json{{"provider", "yandex"}}).error(),
              refusal("failed", "Сервер прислал ссылку согласия не на https — подключение не начато"))
        << bad;
  }
  // None of the refused begins above left anything pending, so even the state the server gave
  // finds nothing to complete.
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}).error(),
            refusal("oauth_state_invalid", "Подключение устарело: нажмите «Подключить» ещё раз"));
  // The exact path now answers instead of the fixture's wildcard. The URL is a valid https one, so
  // only the empty state can cause the refusal.
  backend->route("POST", "/oauth/yandex/start", [](const fake::FakeRequest&) {
    return fake::FakeResponse::json(200, Json{{"state", ""}, {"authorize_url", "https://x.test/"}});
  });
  EXPECT_EQ(call("oauth_begin", Json{{"provider", "yandex"}}).error(),
            refusal("failed", "Сервер не вернул state подключения"));
}

TEST_F(OauthTest, CallbackWithoutTokenOrAddress) {
  callback_reply = Json{{"expires_in", 5}};
  ASSERT_TRUE(call("oauth_begin", Json{{"provider", "yandex"}}));
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}).error(),
            refusal("no_mailbox_access", "Провайдер не выдал доступ к ящику"));
  // Now the token is present but the account is not, which reaches the next check. A new begin is
  // needed because the failed completion used up the previous one.
  callback_reply = Json{{"access_token", "x"}};
  ASSERT_TRUE(call("oauth_begin", Json{{"provider", "yandex"}}));
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-1"}, {"state", "st-1"}}).error(),
            refusal("failed", "Провайдер не назвал адрес ящика. Введите адрес вручную в «Подключениях»"));
}

// What the page decides by: a backend refusal keeps the backend's own record, a consent page that could
// not be opened says so in its code.
TEST_F(OauthTest, RefusalsCarryTheirCode) {
  ASSERT_TRUE(call("oauth_begin", Json{{"provider", "yandex"}}));
  // The state matches, so the request reaches the backend, and its refusal comes through with
  // code, message and HTTP status intact.
  EXPECT_EQ(call("oauth_complete", Json{{"code", "code-2"}, {"state", "st-1"}}).error(),
            (Json{{"code", "bad_request"}, {"message", "PKCE или код не сошлись"}, {"status", 400}}));
  ::setenv("NIVORA_OPEN_URL_LOG", (root / "missing" / "opened.txt").c_str(), 1);
  const auto refused = call("oauth_begin", Json{{"provider", "yandex"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal("browser_not_opened", "Не удалось открыть браузер: журнал ссылок не записан"));
}

// The consent page is opened by xdg-open, found on the PATH; an opener that keeps running (it runs
// the browser in the foreground) does not hold the command, one that fails is reported.
TEST(OauthBrowser, AForegroundOpenerDoesNotHoldTheBegin) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, and bin can be
  // built only after the call.
  char pattern[] = "/tmp/nivora-opener-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path bin = pattern;
  const auto opener = [&](const std::string& body) {
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (bin / "url").string() << "'\n"
                                    << body << "\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  };
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  ::unsetenv("NIVORA_E2E");

  // exec keeps the shell's process id, so the number written is that of the running sleep, and
  // killing it later leaves no child behind.
  opener("echo $$ > '" + (bin / "pid").string() + "'; exec sleep 30");
  ASSERT_TRUE(connections::open_in_browser("https://oauth.example.test/a?b=1&c=2", std::chrono::milliseconds(100)));
  int pid = 0;
  // Up to 1000 looks 10 ms apart give the script about ten seconds; a missing or empty file leaves
  // pid at 0.
  for (int look = 0; look < 1000 && pid <= 0; ++look) {  // the script may not have run that far yet
    std::ifstream(bin / "pid") >> pid;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0);
  // The call came back while the opener still runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  ASSERT_FALSE(line.empty());
  // In "123 (sleep) S ..." the state letter sits two characters after the last ')'. rfind is used
  // because a process name may itself contain ')'. Z would mean the opener had already exited and
  // was only waiting to be reaped.
  EXPECT_NE(line[line.rfind(')') + 2], 'Z');
  std::ifstream url_file(bin / "url");
  // The '&' and '?' arrive intact, so the URL was passed as one argument and not interpreted by a
  // shell.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(url_file), {}), "https://oauth.example.test/a?b=1&c=2");
  opener("exit 4");
  EXPECT_EQ(connections::open_in_browser("https://oauth.example.test/").error(), "xdg-open завершился с кодом 4");

  ::setenv("PATH", saved_path.c_str(), 1);
  ::kill(pid, SIGKILL);  // the foreground opener of the first call
  std::filesystem::remove_all(bin);
}

TEST_F(OauthTest, DeepLinkArguments) {
  // The scheme matches in any letter case and the spaces are trimmed, but the link keeps its own
  // spelling. A single slash after the colon, as below, is not enough.
  EXPECT_EQ(connections::find_deep_link_arg({"x", "  NiVoRa://a?b=1 "}), "NiVoRa://a?b=1");
  EXPECT_FALSE(connections::find_deep_link_arg({"nivora:/single", "nivora:/"}));
}

}  // namespace
}  // namespace nivora::test
