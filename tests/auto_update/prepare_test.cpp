// Update preparation against the fake update host over TLS: progress messages, verification and the
// refusals, staging, one download at a time, and the address and size rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/modules.hpp"
#include "tests/auto_update/update_fixture.hpp"

namespace nivora::auto_update {
namespace {

// Update preparation runs from manifest to staged package against a fake host, and each test
// checks the reply, the progress messages and the traffic the host saw. A test publishes a
// release, builds a state from a possibly altered configuration and calls prepare, which collects
// messages in the fixture. The state carries what outlives one call: the staged package and the
// downloading flag. Calling prepare again on the same state therefore shows what was kept, while a
// new state starts with nothing staged. Messages pile up across calls, so a test that prepares
// repeatedly clears them when it needs those of one call.
class PrepareTest : public UpdateTest {
 protected:
  std::expected<json, UpdateError> prepare(AutoUpdateState& state) {
    return prepare_update(state, [this](const json& message) {
      std::lock_guard lock(messages_mutex);
      messages.push_back(message);
    });
  }
  // Copies the event names under the lock, in order of arrival, so the result stays valid when
  // more messages come in.
  std::vector<std::string> message_names() {
    std::lock_guard lock(messages_mutex);
    std::vector<std::string> names;
    for (const auto& message : messages) names.push_back(message["event"]);
    return names;
  }
  // Counts requests by path prefix, so manifest fetches are left out. The count covers the
  // backend's whole life; a test that repeats downloads compares it with an earlier value.
  std::size_t package_requests() const {
    std::size_t count = 0;
    for (const auto& request : backend->requests()) count += request.path.starts_with("/packages/") ? 1 : 0;
    return count;
  }

  // Guards messages, since the progress callback need not run on the test's own thread.
  std::mutex messages_mutex;
  std::vector<json> messages;
};

TEST_F(PrepareTest, StreamsProgressThenVerifiesAndStages) {
  const auto published = release("1.7.0");
  host.publish(published);
  auto state = make_state(config());
  auto reply = prepare(*state);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"version", "1.7.0"}, {"currentVersion", "1.6.7"}}));

  const auto names = message_names();
  // At least three messages means at least one Progress between the first and the last, so the
  // loop below has something to add up.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "Started");
  EXPECT_EQ(names.back(), "Finished");
  EXPECT_EQ(messages.front()["data"], (json{{"contentLength", published.package.size()}, {"version", "1.7.0"}}));
  EXPECT_FALSE(messages.back().contains("data"));
  std::size_t total = 0;
  // Skips Started at the front and Finished at the back. The chunk lengths are sizes of single
  // pieces, not running totals, so their sum has to equal the package size.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(names[i], "Progress");
    total += messages[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, published.package.size());
  EXPECT_TRUE(state->has_staged());
  EXPECT_FALSE(state->downloading.load());
  const auto notes = update_notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "пакет 1.7.0 скачан и проверен"), notes.end());

  // Staged: answered at once, with no traffic and no messages, even when a newer release appears.
  host.publish(release("1.8.0"));
  messages.clear();
  // Taken after the first preparation, so an unchanged count shows that neither manifest nor
  // package was asked for again.
  const auto requests = backend->requests().size();
  reply = prepare(*state);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["version"], "1.7.0");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(backend->requests().size(), requests);
}

TEST_F(PrepareTest, PiecesWithoutADeclaredLength) {
  // Plain http to this machine: the test seam, where a body may end with the connection.
  auto published = release("1.7.0");
  auto plain = fake::FakeBackend::start();
  ASSERT_TRUE(plain) << plain.error();
  fake::FakeUpdateHost plain_host;
  plain_host.install(**plain);
  plain_host.publish(published);
  // Two pieces of a third each leave the remainder as the third piece: 1000 bytes would go out as
  // 333, 333 and 334. That is why exactly three Progress messages are expected.
  const std::size_t third = published.package.size() / 3;
  plain_host.set_delivery({third, third}, /*declare_length=*/false);
  UpdaterConfig c = config();
  c.endpoint = (*plain)->url(fake::FakeUpdateHost::kEndpointPath);
  // Without this flag the http address would be refused before any request.
  c.allow_loopback_http = true;
  auto state = make_state(c);
  auto reply = prepare(*state);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(message_names(), (std::vector<std::string>{"Started", "Progress", "Progress", "Progress", "Finished"}));
  // With no declared length, Started still comes but gives null for the total, so a receiver must
  // cope with an unknown size.
  EXPECT_TRUE(messages.front()["data"]["contentLength"].is_null());
  (*plain)->stop();
}

TEST_F(PrepareTest, RefusalsComeAfterFinishedAndStageNothing) {
  const KeyPair stranger = make_key("stranger");
  struct Case {
    const char* name;
    std::function<fake::UpdateRelease()> make;
    const char* error_part;
  };
  const std::string file = file_name_of("1.7.0");
  // Each row returns a release with one thing wrong. The first three fail in the cryptographic
  // check. The last two are properly signed with the right key, and only the trusted comment's
  // version or file name gives them away, so a genuine signature cannot be reused for another
  // release.
  const Case cases[] = {
      {"tampered package",
       [&] {
         auto r = release("1.7.0");
         // Flips one bit in the middle, so the length still matches and only the signature can
         // show the change.
         r.package[r.package.size() / 2] ^= 0x20;
         return r;
       },
       "не сходится"},
      {"wrong key id",
       [&] {
         auto r = release("1.7.0");
         // The comment names the right file and version, which leaves the key as the only reason
         // to refuse.
         r.signature = sign(stranger, r.package, comment_for(file, "1.7.0"));
         return r;
       },
       "другим ключом"},
      {"tampered trusted comment",
       [&] {
         auto r = release("1.7.0");
         const auto at = r.signature.find("version:1.7.0");
         // Thirteen is the length of "version:1.7.0". The replacement is just as long, so nothing
         // else in the signature file moves.
         r.signature.replace(at, 13, "version:1.7.9");
         return r;
       },
       "комментарий подменён"},
      {"older signed version",
       [&] {
         auto r = release("1.7.0");
         r.signature = sign(key, r.package, comment_for(file, "1.6.5"));
         return r;
       },
       "другой версии"},
      {"signed for another file",
       [&] {
         auto r = release("1.7.0");
         r.signature = sign(key, r.package, comment_for("nivora-1.6.5-linux-x86_64.tar.gz", "1.7.0"));
         return r;
       },
       "другому файлу"},
  };
  for (const auto& c : cases) {
    host.publish(c.make());
    messages.clear();
    // A new state for each row, so nothing staged or left running by an earlier row can affect
    // this one.
    auto state = make_state(config());
    const std::size_t before = package_requests();
    auto reply = prepare(*state);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().message.find(c.error_part), std::string::npos) << c.name << ": " << reply.error();
    EXPECT_EQ(reply.error().code, "update_signature") << c.name;
    // The signature is checked once the package has arrived, so Finished means the download ended,
    // not that the update was accepted.
    EXPECT_EQ(message_names().back(), "Finished") << c.name;
    EXPECT_FALSE(state->has_staged()) << c.name;
    EXPECT_FALSE(state->downloading.load()) << c.name;
    const auto notes = update_notes();
    // Read before the second preparation below, which would add notes of its own.
    EXPECT_EQ(notes.back(), "автообновление: " + reply.error().message) << c.name;
    // Nothing is kept of a refused package: the next preparation downloads it again.
    (void)prepare(*state);
    // One package request from each of the two preparations. A count of before + 1 would mean the
    // refused package had been reused.
    EXPECT_EQ(package_requests(), before + 2) << c.name;
  }
}

TEST_F(PrepareTest, NothingNewerRepliesNullAndChecksAgainNextTime) {
  host.publish(release("1.6.7"));
  auto state = make_state(config());
  for (int i = 0; i < 2; ++i) {
    auto reply = prepare(*state);
    ASSERT_TRUE(reply) << reply.error();
    // No update is a success with a JSON null, not an error, so callers must test the value as
    // well as the result.
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_TRUE(messages.empty());
  // Two manifest requests for two calls: the answer "nothing newer" is not remembered.
  EXPECT_EQ(backend->count("GET", fake::FakeUpdateHost::kManifestPath), 2u);
  EXPECT_EQ(package_requests(), 0u);
}

// A copy the system's packages installed is updated by them: the check says so and asks no host.
TEST_F(PrepareTest, APackageInstallChecksNothingAndSaysUpdatesComeWithThePackage) {
  host.publish(release("1.7.0"));
  UpdaterConfig c = config();
  // A packaged copy has no install root, so the refusal has to come before anything that needs
  // one.
  c.install_root.reset();
  c.running_executable = "/usr/bin/nivora";
  c.installed_by_package = true;
  auto state = make_state(c);
  auto reply = prepare(*state);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, kUpdateManaged);
  EXPECT_NE(reply.error().message.find("вместе с пакетом"), std::string::npos) << reply.error().message;
  // The manifest count matters as much as the package count: the refusal comes before the version
  // check, although a newer release is published.
  EXPECT_EQ(backend->count("GET", fake::FakeUpdateHost::kManifestPath), 0u);
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_FALSE(state->staged_update_summary());
}

// Which copies are the packages' own: a prefix's bin with the program's files in lib/nivora, or a folder
// this user may not write; never an install root's version nor a build tree.
TEST_F(PrepareTest, InstalledByPackageTellsAPrefixInstallFromTheUpdatersAndABuildTree) {
  const fs::path prefix = root / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "lib" / "nivora");
  const fs::path build = root / "build";
  fs::create_directories(build);
  // Differs from the prefix above only in having no lib/nivora beside bin, so a folder called bin
  // is not enough to count as packaged.
  const fs::path lone_bin = root / "portable" / "bin";
  fs::create_directories(lone_bin);
  struct Case {
    const char* name;
    fs::path executable;
    bool packaged;
    // Where the program's files are expected: lib/nivora for a prefix install, otherwise the
    // folder of the executable itself.
    fs::path program_folder;
  } cases[] = {
      {"prefix install", prefix / "bin" / "nivora", true, prefix / "lib" / "nivora"},
      {"build tree", build / "nivora", false, build},
      {"a bin folder without the program's files", lone_bin / "nivora", false, lone_bin},
      {"an install root's version", install_root / "versions" / "1.6.7" / "nivora", false,
       install_root / "versions" / "1.6.7"},
  };
  // The test creates no executable in the first three layouts, so the answers come from the path
  // and the folders around it.
  for (const auto& c : cases) {
    EXPECT_EQ(installed_by_package(c.executable), c.packaged) << c.name;
    EXPECT_EQ(base::program_folder_of(c.executable), c.program_folder) << c.name;
  }
}

// A copy dropped into a folder this user may not write (say, one an administrator put in /opt) is
// the system's to update even without the prefix layout: the updater could not replace it. Asked in a
// child process that, as root, takes the nobody user, for whom root's folder is not writable.
TEST_F(PrepareTest, AProgramInAFolderThisUserMayNotWriteIsNotTheUpdatersToReplace) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char base_name[] = "/tmp/nivora-readonly-XXXXXX";
  ASSERT_NE(::mkdtemp(base_name), nullptr);
  // mkdtemp makes its folder with mode 0700. Opening it to 0755 lets another user reach opt, and
  // the 0555 on opt is then what denies writing.
  const fs::path folder = fs::path(base_name) / "opt";
  fs::create_directories(folder);
  ::chmod(base_name, 0755);
  ::chmod(folder.c_str(), 0555);
  const fs::path executable = folder / "nivora";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root passes permission checks whatever the mode, so it has to step down first. The group
    // changes before the user, because after setuid the process may no longer change its group.
    // Exit code 2 marks a failed switch, apart from 0 for packaged and 1 for not; _exit keeps the
    // child from running the test program's own exit handlers.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(installed_by_package(executable) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(folder.c_str(), 0755);
  // Removed before the status is judged, because a failed ASSERT leaves the test at once and would
  // leave the folder behind.
  fs::remove_all(base_name);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a copy in a folder this user may not write was taken as the updater's";
}

TEST_F(PrepareTest, OneDownloadAtATime) {
  host.publish(release("1.7.0"));
  host.set_delivery({100, 100, 100}, true);  // slow enough to overlap
  auto state = make_state(config());
  std::promise<void> first_started;
  // A second set_value on a promise throws, so the flag lets only the first Started through.
  bool signalled = false;
  // This call has its own callback and does not touch the fixture's messages. The future is
  // declared after the promise and the flag, so it is destroyed first, and its destructor waits
  // for the thread that still refers to them.
  auto first = std::async(std::launch::async, [&] {
    return prepare_update(*state, [&](const json& message) {
      if (!signalled && message["event"] == "Started") {
        signalled = true;
        first_started.set_value();
      }
    });
  });
  // Waiting for Started ensures the first download is under way before the second call is made;
  // the time limit bounds that wait.
  ASSERT_EQ(first_started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto second = prepare(*state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (UpdateError{"update_in_progress", "update download already in progress"}));
  // The refused second call must not disturb the first, which still completes and stages its
  // package.
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(state->has_staged());
}

TEST_F(PrepareTest, AddressesAndSizesAreBounded) {
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> change;
    const char* error_part;
    const char* code;
  };
  // Each row changes one setting of a good configuration. The same loopback address appears twice:
  // without the flag it is refused as not https, with it the request is tried and fails as
  // network_unavailable. That tells an address refusal from a connection failure.
  const Case cases[] = {
      {"plain http elsewhere", [](UpdaterConfig& c) { c.endpoint = "http://updates.example/updater/x.json"; },
       "разрешён только https", "update_failed"},
      {"plain http to this machine without the seam",
       [](UpdaterConfig& c) { c.endpoint = "http://127.0.0.1:9/updater/x.json"; }, "разрешён только https",
       "update_failed"},
      {"package over the limit", [](UpdaterConfig& c) { c.max_package_bytes = 100; }, "больше", "update_format"},
      {"no key", [](UpdaterConfig& c) { c.public_key.clear(); }, "открытый ключ", "update_signature"},
      {"a host that does not answer",
       [](UpdaterConfig& c) {
         c.endpoint = "http://127.0.0.1:9/updater/x.json";
         c.allow_loopback_http = true;
       },
       "сервер обновлений недоступен", "network_unavailable"},
  };
  host.publish(release("1.7.0"));
  for (const auto& c : cases) {
    UpdaterConfig changed = config();
    c.change(changed);
    auto state = make_state(changed);
    auto reply = prepare(*state);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().message.find(c.error_part), std::string::npos) << c.name << ": " << reply.error();
    EXPECT_EQ(reply.error().code, c.code) << c.name;
    EXPECT_FALSE(state->has_staged());
  }

  // A manifest over 1 MiB is not read.
  backend->route("GET", std::string(fake::FakeUpdateHost::kManifestPath), [](const fake::FakeRequest&) {
    fake::FakeResponse huge;
    // 1048576 letters plus 30 bytes of JSON around them, so just over 1 MiB. The text is otherwise
    // valid and names a newer version, which leaves size as the reason to refuse.
    huge.body = "{\"version\":\"9.0.0\",\"notes\":\"" + std::string(1 << 20, 'x') + "\"}";
    return huge;
  });
  // This state also serves the replies below. Each one ends in a refusal and stages nothing, so
  // every call asks for the manifest again and meets the route set just before it.
  auto state = make_state(config());
  auto reply = prepare(*state);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (UpdateError{"update_format", "манифест обновлений больше 1 МБ"}));

  // A package address in the manifest that is not https is refused before it is fetched.
  backend->route("GET", std::string(fake::FakeUpdateHost::kManifestPath), [](const fake::FakeRequest&) {
    // The signature is unusable too, but the expected error names the address, so the address is
    // judged first.
    return fake::FakeResponse::json(
        200, json{{"version", "1.7.0"},
                  {"platforms", {{"linux-x86_64", {{"url", "http://mirror.example/p.tar.gz"}, {"signature", "x"}}}}}});
  });
  reply = prepare(*state);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("адрес пакета обновления: разрешён только https"), std::string::npos)
      << reply.error();

  // A host that refuses the manifest, and one that sends something else.
  backend->route("GET", std::string(fake::FakeUpdateHost::kManifestPath),
                 [](const fake::FakeRequest&) { return fake::FakeResponse::error(503, "unavailable", "нет"); });
  reply = prepare(*state);
  ASSERT_FALSE(reply);
  // A host that answers with an error status has its own code, apart from network_unavailable for
  // one that cannot be reached.
  EXPECT_EQ(reply.error().code, "update_server_refused") << reply.error();
  backend->route("GET", std::string(fake::FakeUpdateHost::kManifestPath), [](const fake::FakeRequest&) {
    fake::FakeResponse page;
    page.body = "<html>";
    return page;
  });
  reply = prepare(*state);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (UpdateError{"update_format", "манифест обновлений не прочитан: это не объект JSON"}));
}

// The update host and key come from the environment only in a test build's end-to-end runs; the
// program a user runs keeps the configured ones whatever the environment says.
TEST_F(PrepareTest, TheTestSwitchesOfTheUpdaterExistOnlyInATestBuild) {
  make_app(make_state(config()));
  // The configured values are what the ordinary cases must still get back. Both update variables
  // stay set through all four cases, so getting these values proves the environment was ignored.
  const AppConfig& configured = app->context().config;
  ::setenv("NIVORA_UPDATE_ENDPOINT", "http://127.0.0.1:9/updater/{{target}}-{{arch}}.json", 1);
  ::setenv("NIVORA_UPDATE_PUBKEY", key.public_key.c_str(), 1);
  struct Case {
    const char* name;
    bool seams_built;
    bool e2e;
    bool test_host;
  };
  // All four combinations of build and run: only both together switch to the test host, and either
  // one alone changes nothing.
  const Case cases[] = {
      {"release program in an end-to-end run", false, true, false},
      {"release program", false, false, false},
      {"test build outside an end-to-end run", true, false, false},
      {"test build in an end-to-end run", true, true, true},
  };
  for (const auto& c : cases) {
    if (c.e2e) {
      ::setenv("NIVORA_E2E", "1", 1);
    } else {
      ::unsetenv("NIVORA_E2E");
    }
    // Called anew for each case, since NIVORA_E2E has just been set or removed. The build kind is
    // an argument, so one test program can check both kinds.
    const UpdaterConfig seen = updater_config_for(*app, c.seams_built);
    if (c.test_host) {
      // The address comes back with its placeholders still in it; they are not filled in at this
      // step.
      EXPECT_EQ(seen.endpoint, "http://127.0.0.1:9/updater/{{target}}-{{arch}}.json") << c.name;
      EXPECT_EQ(seen.public_key, key.public_key) << c.name;
      EXPECT_TRUE(seen.allow_loopback_http) << c.name;
    } else {
      EXPECT_EQ(seen.endpoint, configured.updater.endpoints.front()) << c.name;
      EXPECT_EQ(seen.public_key, configured.updater.pubkey) << c.name;
      // The permission for plain http follows the same switch as the address and key, so an
      // ordinary run keeps the https rule.
      EXPECT_FALSE(seen.allow_loopback_http) << c.name;
    }
  }
  ::unsetenv("NIVORA_E2E");
  ::unsetenv("NIVORA_UPDATE_ENDPOINT");
  ::unsetenv("NIVORA_UPDATE_PUBKEY");
}

}  // namespace
}  // namespace nivora::auto_update
