// The connection registry file, its list operations and stamps, and the credentials of a mail operation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/integrations/connections/connections.hpp"
#include "src/integrations/connections/credentials.hpp"
#include "src/integrations/connections/registry.hpp"
#include "src/platform/secret_store.hpp"

namespace nivora::connections {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own data folder: XDG_DATA_HOME points at a fresh temporary
// directory, so the registry resolves its file below it and tests cannot see each other's records.
// The credentials clock is tied to the `now` field, which makes expiry checks exact.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-registry-XXXXXX";
    // mkdtemp() replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::unsetenv("NIVORA_E2E");
    // The lambda reads `now` through `this` at call time, so it must not outlive the fixture;
    // TearDown() replaces it.
    set_credentials_clock([this] { return now; });
  }
  void TearDown() override {
    // Pending stamps are tied to this test's folder. They are written out before the folder is
    // deleted, so that the stamp writer has nothing left to put there afterwards.
    flush_connections_registry();
    set_credentials_clock({});
    ::unsetenv("NIVORA_E2E");
    fs::remove_all(root);
  }
  // Mirrors the path the registry derives from XDG_DATA_HOME. It is built from `root` and not from
  // the environment, so it keeps pointing at this test's folder even while a test switches the
  // variable.
  fs::path file(const std::string& name = "connections.json") const { return root / "nivora" / "app" / "data" / name; }
  void write_file(const std::string& text, const std::string& name = "connections.json") const {
    fs::create_directories(file(name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. Binary mode keeps the bytes exact, which the comparisons with connections.broken
    // need.
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // Gives an empty string for a missing file as well as for an empty one; fs::exists() is what
  // tells the two apart.
  std::string read_file(const std::string& name = "connections.json") const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Leaves created_at, the default flag, the server and the stamps at their initial values, so a
  // test that looks at one of them sees what the code under test put there.
  static ConnectionRecord record(std::string id, std::string account, std::string kind = "mail") {
    ConnectionRecord r;
    r.id = std::move(id);
    r.provider = "yandex";
    r.kind = std::move(kind);
    r.account = std::move(account);
    r.display_name = "Яндекс Почта";
    r.auth = "app_password";
    r.scopes = {"mail"};
    return r;
  }
  fs::path root;
  // Milliseconds since the epoch, the unit of expires_at as well. The backend's expires_in is in
  // seconds, so 3600 there becomes 3'600'000 here.
  std::uint64_t now = 1'700'000'000'000;
};

// Reading has a side effect: a file that cannot be parsed is moved to connections.broken with its
// bytes untouched, and the caller gets an empty registry. Strictness therefore costs the user the
// list, but not the data.
TEST_F(RegistryTest, UnreadableFilesAreSetAsideAndReadAsEmpty) {
  const std::string valid_record =
      R"({"id":"c_1","provider":"p","kind":"mail","account":"a","display_name":"d","auth":"app_password"})";
  // In order: an empty file, a byte order mark, a missing version, null for a number, a fraction
  // for an integer, a negative time, a port above 65535, a repeated key, text after the closing
  // brace, and a byte that is not valid UTF-8.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{\"version\":1}",
      R"({"connections":[]})",
      R"({"version":1,"connections":[{"id":"c_1","provider":"p","kind":"mail","account":"a","display_name":"d","auth":"x","last_ok_at":null}]})",
      R"({"version":1,"connections":[{"id":"c_1","provider":"p","kind":"mail","account":"a","display_name":"d","auth":"x","created_at":1.0}]})",
      R"({"version":1,"connections":[{"id":"c_1","provider":"p","kind":"mail","account":"a","display_name":"d","auth":"x","created_at":-1}]})",
      R"({"version":1,"connections":[{"id":"c_1","provider":"p","kind":"mail","account":"a","display_name":"d","auth":"x","server":{"imap_host":"h","imap_port":70000,"smtp_host":"h","smtp_port":1}}]})",
      R"({"version":1,"version":1})",
      R"({"version":1} x)",
      "{\"version\":1,\"connections\":[{\"id\":\"\xFF\"}]}",
  };
  for (const auto& text : cases) {
    // The previous round moved the file away, so each round creates it anew, and the new broken
    // copy replaces the last one.
    write_file(text);
    EXPECT_TRUE(read_connections_registry().connections.empty()) << text;
    EXPECT_FALSE(fs::exists(file())) << text;
    EXPECT_EQ(read_file("connections.broken"), text);
  }
  // The tolerated side of the same parser: a higher version number, an unknown key, trailing
  // newlines and a record without scopes or times are all accepted, and the file stays in place.
  write_file(R"({"version":7,"connections":[)" + valid_record + R"(],"extra":{"x":1}})" + "\n\n");
  const Registry registry = read_connections_registry();
  ASSERT_EQ(registry.connections.size(), 1u);
  EXPECT_EQ(registry.version, 7u);
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(RegistryTest, WriteFormatAndNullsReadAsAbsent) {
  // Null means absent for the optional last_error and server, while null for last_ok_at makes the
  // whole file unreadable in the test above.
  write_file(
      R"({"version":1,"connections":[{"id":"c_1","provider":"p","kind":"mail","account":"a","display_name":"d","auth":"x","last_error":null,"server":null,"zz":1}]})");
  Registry registry = read_connections_registry();
  ASSERT_TRUE(write_connections_registry(registry));
  // The exact bytes are the contract: two-space indent, fixed key order, no final newline. Absent
  // optionals are left out, missing plain fields are written with their defaults, and the unknown
  // key "zz" does not survive a rewrite.
  EXPECT_EQ(read_file(),
            "{\n  \"version\": 1,\n  \"connections\": [\n    {\n      \"id\": \"c_1\",\n      \"provider\": \"p\",\n"
            "      \"kind\": \"mail\",\n      \"account\": \"a\",\n      \"display_name\": \"d\",\n"
            "      \"auth\": \"x\",\n      \"scopes\": [],\n      \"created_at\": 0,\n      \"last_ok_at\": 0,\n"
            "      \"default\": false\n    }\n  ]\n}");
  ::setenv("NIVORA_E2E", "", 1);
  // The variable is set to an empty string here, and that already selects the other file name: its
  // presence counts, not its value.
  EXPECT_EQ(connections_registry_path()->filename(), "connections-e2e.json");
}

TEST_F(RegistryTest, UpsertRemoveAndDefaults) {
  std::vector<ConnectionRecord> list;
  // The first record put into an empty list becomes the default without being asked; the second
  // does not take that over.
  auto first = upsert_connection(list, record("c_1", "Anna@Example.test"));
  EXPECT_TRUE(first.is_default);
  auto second = upsert_connection(list, record("c_2", "boris@example.test"));
  EXPECT_FALSE(second.is_default);
  // The same account in another letter case replaces the existing record although the id differs.
  // The new spelling of the address is taken, but the default flag and the creation time stay: 0,
  // not the 99 passed in.
  auto again = record("c_9", "anna@example.TEST");
  again.created_at = 99;
  auto replaced = upsert_connection(list, again);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(replaced.account, "anna@example.TEST");
  EXPECT_TRUE(replaced.is_default);
  EXPECT_EQ(replaced.created_at, 0u);
  // Case is folded for Latin letters but not for Cyrillic ones, so these two addresses count as
  // different accounts and the list grows from 2 to 4.
  auto cyrillic_case = record("c_3", "АННА@example.test");
  (void)upsert_connection(list, cyrillic_case);
  (void)upsert_connection(list, record("c_4", "анна@example.test"));
  EXPECT_EQ(list.size(), 4u);
  // Ids are compared exactly, so "C_2" does not find "c_2", and the error quotes the id as it was
  // given.
  EXPECT_EQ(set_default_connection(list, "C_2").error(), "Подключение C_2 не найдено");
  ASSERT_TRUE(set_default_connection(list, "c_2"));
  // c_2 holds the default at this point. Removing it must hand the flag to a remaining record, or
  // the list would be left without a default.
  EXPECT_TRUE(remove_connection_record(list, "c_2"));
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(remove_connection_record(list, "missing"));
}

TEST_F(RegistryTest, OutcomeStampsAndShortTexts) {
  ASSERT_TRUE(update_connections_registry([](Registry& r) -> std::expected<void, std::string> {
    r.connections.push_back(record("c_1", "a@example.test"));
    return {};
  }));
  record_mail_outcome("c_1", std::string("provider_error: нет связи"));
  // The stamp keeps the short text for the user and not the raw error, and it is visible to
  // readers before anything is flushed.
  EXPECT_EQ(read_connections_registry().connections[0].last_error, "Почтовый сервер не отвечает или отказал");
  // No error means success: the old error is cleared and last_ok_at is set.
  record_mail_outcome("c_1", std::nullopt);
  const auto stamped = read_connections_registry().connections[0];
  EXPECT_FALSE(stamped.last_error);
  EXPECT_GT(stamped.last_ok_at, 0u);
  flush_connections_registry();
  EXPECT_EQ(read_file().find("last_error"), std::string::npos);
  // A stamp for an id that is not in the registry must not cause a rewrite, which the modification
  // time would show.
  const auto before = fs::last_write_time(file());
  record_mail_outcome("c_unknown", std::nullopt);
  EXPECT_EQ(fs::last_write_time(file()), before);

  EXPECT_EQ(mail_error_text("reauth_required"), "Доступ к ящику истёк — нужно переподключить");
  EXPECT_EQ(mail_error_text("not_found: x"), "Папка не найдена");
  std::string long_text;
  // The letter takes two bytes in UTF-8, so the input is 500 bytes and the result of 400 bytes
  // holds 200 whole letters.
  for (int i = 0; i < 250; ++i) long_text += "ж";
  EXPECT_EQ(mail_error_text(long_text).size(), 400u);
  // This prefix has a code of its own but no short text, so the message passes through unchanged.
  EXPECT_EQ(mail_error_text("needs_connection: Почта не подключена"), "needs_connection: Почта не подключена");
  // The code is the known prefix before the colon; a message without such a prefix falls back to
  // "failed".
  for (const auto& [text, code] : {std::pair{"reauth_required: x", "reauth_required"},
                                   {"not_found: x", "not_found"},
                                   {"provider_error: x", "provider_error"},
                                   {"needs_connection: x", "needs_connection"},
                                   {"Хранилище секретов недоступно", "failed"}}) {
    EXPECT_EQ(mail_error_code(text), code) << text;
  }
  const std::string id = new_connection_id();
  // Two characters of prefix and twelve lowercase hex digits. The digit check starts at offset 2
  // because the underscore would fail it.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_TRUE(id.starts_with("c_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

// Stamps are seen at once and written by the stamp writer: the file gets them, a change made to the
// file meanwhile by someone else is kept, and a stamp goes to the file it was made for.
TEST_F(RegistryTest, StampsReachTheFileOverOutsideChanges) {
  ASSERT_TRUE(update_connections_registry([](Registry& r) -> std::expected<void, std::string> {
    r.connections = {record("c_1", "a@example.test"), record("c_2", "b@example.test")};
    return {};
  }));
  record_mail_outcome("c_1", std::nullopt);
  const std::uint64_t ok_at = read_connections_registry().connections[0].last_ok_at;
  EXPECT_GT(ok_at, 0u);
  flush_connections_registry();
  // The file text is parsed directly, because read_connections_registry() also shows stamps that
  // are not written yet and would hide a writer that did nothing.
  auto on_disk = parse_registry(read_file());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->connections[0].last_ok_at, ok_at);

  // Someone else rewrites the file (another name, c_2 gone); the next stamp lands on their version.
  Registry outside = *on_disk;
  outside.connections[0].display_name = "Почта";
  outside.connections.pop_back();
  write_file(*render_registry(outside));
  record_mail_outcome("c_1", std::string("provider_error: нет связи"));
  record_mail_outcome("c_2", std::nullopt);
  // Pending stamps are laid over the file as it is now. The stamp for c_2 finds no record and must
  // not bring the removed one back.
  const Registry seen = read_connections_registry();
  ASSERT_EQ(seen.connections.size(), 1u);
  EXPECT_EQ(seen.connections[0].display_name, "Почта");
  EXPECT_EQ(seen.connections[0].last_error, "Почтовый сервер не отвечает или отказал");
  flush_connections_registry();
  on_disk = parse_registry(read_file());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->connections.size(), 1u);
  EXPECT_EQ(on_disk->connections[0].display_name, "Почта");
  EXPECT_EQ(on_disk->connections[0].last_error, "Почтовый сервер не отвечает или отказал");
  // A failure stamp sets last_error and leaves the time of the last success alone.
  EXPECT_EQ(on_disk->connections[0].last_ok_at, ok_at);

  // A stamp whose record was removed meanwhile writes nothing, even with the file gone.
  record_mail_outcome("c_1", std::nullopt);
  fs::remove(file());
  flush_connections_registry();
  EXPECT_FALSE(fs::exists(file()));

  // A stamp belongs to the data folder it was made in, even when the folder changes before it is written.
  ASSERT_TRUE(write_connections_registry(outside));
  // Made while the data folder is still `root`; the switch below happens before the writer is
  // flushed.
  record_mail_outcome("c_1", std::string("not_found: x"));
  char pattern[] = "/tmp/nivora-registry-XXXXXX";
  const fs::path other = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", other.c_str(), 1);
  flush_connections_registry();
  EXPECT_TRUE(read_connections_registry().connections.empty());
  EXPECT_FALSE(fs::exists(other / "nivora" / "app" / "data" / "connections.json"));
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  fs::remove_all(other);
  // read_file() goes through `root`, so this checks that the stamp landed in the folder where it
  // was made.
  EXPECT_EQ(parse_registry(read_file())->connections[0].last_error, "Папка не найдена");
}

// Stamps from several threads and list changes at the same time: nothing is lost.
TEST_F(RegistryTest, ConcurrentStampsAndChangesLoseNothing) {
  std::vector<ConnectionRecord> records;
  for (int i = 0; i < 4; ++i)
    records.push_back(record("c_" + std::to_string(i), "m" + std::to_string(i) + "@example.test"));
  // Each of four threads stamps its own record while a fifth renames record 0, so that record is
  // changed from two sides at once.
  ASSERT_TRUE(update_connections_registry([&](Registry& r) -> std::expected<void, std::string> {
    r.connections = records;
    return {};
  }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      // The last round is k = 39, an odd number, so each thread ends with a success. Any error
      // left in the file would be an older stamp written over a newer one.
      for (int k = 0; k < 40; ++k) {
        record_mail_outcome("c_" + std::to_string(i),
                            k % 2 == 0 ? std::optional<std::string>("not_found: x") : std::nullopt);
      }
    });
  }
  threads.emplace_back([] {
    for (int k = 0; k < 20; ++k) {
      ASSERT_TRUE(update_connections_registry([k](Registry& r) -> std::expected<void, std::string> {
        r.connections[0].display_name = "Имя " + std::to_string(k);
        return {};
      }));
    }
  });
  for (auto& thread : threads) thread.join();
  flush_connections_registry();
  auto on_disk = parse_registry(read_file());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->connections.size(), 4u);
  // 19 is the last name given. A stamp written from a stale copy of the registry would bring an
  // earlier name back.
  EXPECT_EQ(on_disk->connections[0].display_name, "Имя 19");
  for (const auto& r : on_disk->connections) {
    EXPECT_GT(r.last_ok_at, 0u) << r.id;  // the last stamp of each thread was a success
    EXPECT_FALSE(r.last_error) << r.id;
  }
  EXPECT_FALSE(fs::exists(file("connections.json.tmp")));
}

// Adds an in-memory secret store and a scripted backend to the registry fixture. `backend_reply`
// decides what a token renewal gets, and `posts` records the requests so tests can tell whether
// one was made.
class CredentialsTest : public RegistryTest {
 protected:
  void SetUp() override {
    // Must come first: it redirects the data folder that the registry update below writes to.
    RegistryTest::SetUp();
    services.secrets = secrets;
    services.device_id = [] { return std::string("device-1"); };
    services.backend_post = [this](const std::string& path,
                                   const Json& body) -> std::expected<Json, backend::BackendError> {
      // Recorded before the reply is chosen, so requests that fail are counted too. An unset reply
      // stands for a lost network.
      posts.emplace_back(path, body);
      if (!backend_reply)
        return std::unexpected(backend::BackendError{"network_unavailable", "Нет связи с сервером", 0, {}});
      return *backend_reply;
    };
    auto oauth = record("c_o", "o@example.test");
    oauth.auth = "oauth";
    oauth.display_name = "Яндекс Почта";
    auto password = record("c_p", "p@example.test");
    password.provider = "mailru";
    password.display_name = "Почта Mail.ru";
    ASSERT_TRUE(update_connections_registry([&](Registry& r) -> std::expected<void, std::string> {
      // The calendar record is placed first on purpose: a lookup that ignored the kind would pick
      // it.
      r.connections = {record("c_other", "x@example.test", "calendar"), oauth, password};
      return {};
    }));
  }
  void store_tokens(std::uint64_t expires_at, std::string refresh = "r1") {
    ASSERT_TRUE(write_oauth_secret(services, "c_o", OauthSecret{"a1", std::move(refresh), expires_at}));
  }
  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  ConnectionServices services;
  std::optional<Json> backend_reply;
  std::vector<std::pair<std::string, Json>> posts;
};

TEST_F(CredentialsTest, ChoiceOfTheMailbox) {
  const Registry registry = read_connections_registry();
  // An address is matched after trimming spaces and without regard to Latin letter case, whereas a
  // display name has to match exactly.
  EXPECT_EQ(find_mail_connection(registry, std::string("  P@EXAMPLE.test ")).value().id, "c_p");
  EXPECT_FALSE(find_mail_connection(registry, std::string("яндекс почта")));
  EXPECT_EQ(find_mail_connection(registry, std::string("Яндекс Почта")).value().id, "c_o");
  EXPECT_FALSE(find_mail_connection(registry, std::string("c_other")));
  EXPECT_EQ(find_mail_connection(registry, std::nullopt).value().id, "c_o");  // the default of kind mail
  EXPECT_EQ(mail_credentials(services, std::string("nobody")).error(), "needs_connection: ящик «nobody» не подключён");
  EXPECT_EQ(mail_credentials(services, std::string("c_p")).error(),
            "reauth_required: пароль ящика не найден в хранилище — переподключите почту");
  ASSERT_TRUE(secrets->write(password_secret_name("c_p"), "app-pass"));
  auto credentials = mail_credentials(services, std::string("c_p"));
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->secret, "app-pass");
  EXPECT_TRUE(credentials->uses_password);
}

TEST_F(CredentialsTest, TokenRenewalBoundaryAndWriteBack) {
  // The boundary is one minute before expiry: with 60'001 ms left the stored token is used without
  // a request, with 60'000 ms left it is renewed.
  store_tokens(now + 60'001);
  EXPECT_EQ(mail_credentials(services, std::nullopt)->secret, "a1");
  EXPECT_TRUE(posts.empty());
  // Zero means the expiry is unknown, and the token is used as it is instead of being renewed.
  store_tokens(0);
  EXPECT_EQ(mail_credentials(services, std::nullopt)->secret, "a1");

  store_tokens(now + 60'000);
  backend_reply = Json{{"access_token", "a2"}, {"expires_in", 3600}, {"refresh_token", "r2"}};
  auto renewed = mail_credentials(services, std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->secret, "a2");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, "/oauth/yandex/refresh");
  EXPECT_EQ(posts[0].second, (Json{{"device_id", "device-1"}, {"refresh_token", "r1"}}));
  auto stored = read_oauth_secret(services, "c_o");
  EXPECT_EQ(stored->value().expires_at, now + 3'600'000);
  EXPECT_EQ(stored->value().refresh_token, "r2");

  // An empty refresh token in the reply replaces the stored one; the next renewal then cannot run.
  store_tokens(now);
  backend_reply = Json{{"access_token", "a3"}, {"refresh_token", ""}};
  ASSERT_TRUE(mail_credentials(services, std::nullopt));
  // The reply had no expires_in, so the stored expiry becomes 0. That would never make a renewal
  // due, which is why the next step stores an expiry of `now` by hand.
  EXPECT_EQ(read_oauth_secret(services, "c_o")->value().expires_at, 0u);
  ASSERT_TRUE(write_oauth_secret(services, "c_o", OauthSecret{"a3", "", now}));
  EXPECT_EQ(mail_credentials(services, std::nullopt).error(),
            "reauth_required: доступ к ящику истёк — переподключите почту");

  store_tokens(now);
  backend_reply.reset();
  // A failed renewal is reported as reauth_required followed by the backend's own message, and a
  // reply with an empty access token counts as a failed renewal too.
  EXPECT_EQ(mail_credentials(services, std::nullopt).error(), "reauth_required: Нет связи с сервером");
  backend_reply = Json{{"access_token", ""}};
  EXPECT_EQ(mail_credentials(services, std::nullopt).error(),
            "reauth_required: доступ к ящику истёк — переподключите почту");
}

// Reads pass through; every write fails.
class WriteRefusingStore final : public platform::SecretStore {
 public:
  // Shares the inner store with the test, which can then check there that the old tokens are still
  // in place.
  explicit WriteRefusingStore(std::shared_ptr<platform::FakeSecretStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    return inner_->read(name);
  }
  std::expected<void, std::string> write(std::string_view, std::string_view) override {
    return std::unexpected(std::string("хранилище заблокировано"));
  }
  std::expected<void, std::string> remove(std::string_view name) override { return inner_->remove(name); }

 private:
  std::shared_ptr<platform::FakeSecretStore> inner_;
};

TEST_F(CredentialsTest, FailedWriteBackFailsTheOperationAndCorruptTokensAreReported) {
  store_tokens(now);
  backend_reply = Json{{"access_token", "a2"}};
  // A copy with just the store swapped; its backend_post still belongs to the fixture, so the
  // request shows up in `posts`.
  ConnectionServices refusing = services;
  refusing.secrets = std::make_shared<WriteRefusingStore>(secrets);
  EXPECT_EQ(mail_credentials(refusing, std::nullopt).error(), "хранилище заблокировано");
  ASSERT_EQ(posts.size(), 1u);  // the backend issued a token, but it is not used
  EXPECT_EQ(read_oauth_secret(services, "c_o")->value().access_token, "a1");
  // Goes around write_oauth_secret() to plant a negative expiry, which must be reported as damage
  // and not taken for an expired token.
  secrets->raw_write(oauth_secret_name("c_o"), R"({"access_token":"a","expires_at":-5})");
  EXPECT_TRUE(mail_credentials(services, std::nullopt).error().starts_with("Токены в хранилище повреждены: "));
}

TEST_F(CredentialsTest, RemoveDeletesSecretsAndRepairsTheDefault) {
  store_tokens(0);
  ASSERT_TRUE(connection_remove_body(services, "c_o"));
  EXPECT_TRUE(secrets->contents().empty());
  const Registry registry = read_connections_registry();
  ASSERT_EQ(registry.connections.size(), 2u);
  // The remaining records are the calendar one and c_p; the default passes to the next mail
  // record, not to the first in the list.
  EXPECT_TRUE(registry.connections[1].is_default);
  EXPECT_EQ(connection_remove_body(services, "c_o").error(),
            (ConnectionError{"connection_not_found", "Подключение c_o не найдено", 0, {}}));
  EXPECT_EQ(connection_set_default_body("nope").error(),
            (ConnectionError{"connection_not_found", "Подключение nope не найдено", 0, {}}));
}

TEST_F(CredentialsTest, ConnectArgumentChecks) {
  struct Case {
    std::string address;
    std::string password;
    std::string error;
  };
  // Blank input counts as missing. The second case has both arguments wrong and gets the address
  // error, which fixes the order of the checks.
  const Case cases[] = {{"   ", "x", "Нужен адрес ящика целиком, вида name@mail.ru"},
                        {"anna", "   ", "Нужен адрес ящика целиком, вида name@mail.ru"},
                        {"anna@example.test", "  ", "Нужен пароль приложения из настроек ящика"}};
  for (const auto& c : cases) {
    auto connected = imap_connect_body(services, ImapConnectArgs{"yandex", c.address, c.password, {}, {}, {}, {}});
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), (ConnectionError{"failed", c.error, 0, {}}));
  }
  // A provider without built-in servers and without a custom server fails at the login test.
  auto unknown = imap_connect_body(services, ImapConnectArgs{"Yandex", "a@example.test", "x", {}, {}, {}, {}});
  // Provider names are case-sensitive: "Yandex" with a capital has no built-in servers, although
  // "yandex" is the name used elsewhere.
  EXPECT_EQ(unknown.error(), (ConnectionError{"provider_error", "Почтовый сервер не отвечает или отказал", 0, {}}));
}

}  // namespace
}  // namespace nivora::connections
