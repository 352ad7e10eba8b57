// The update tests' world: a temp data folder, minisign keys made at test time, tar packages, a TLS
// fake update host, an install root, and an App on the fake shell with the lifecycle and update states.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <future>
#include <memory>

#include "src/auto_update/auto_update.hpp"
#include "src/core/app.hpp"
#include "src/lifecycle/lifecycle.hpp"
#include "src/platform/fake/fake_detached_launcher.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/backend/fake_update_host.hpp"
#include "tests/core/test_config.hpp"
#include "tests/core_services/trace_log.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::auto_update {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a program with its output discarded; its exit code.
inline int run_program(std::vector<std::string> args) {
  return fake::run_quiet(std::move(args));
}

// The public half is held as text because UpdaterConfig takes it that way; the secret half stays a
// path because minisign reads it from a file.
struct KeyPair {
  std::string public_key;  // the public-key file's text
  fs::path secret_key;
};

// SetUp leaves a running TLS backend and an install root with 1.6.7 as current. A test then
// usually publishes release(version) on host, builds a state with make_state(config()), and passes
// it to make_app if it needs to send page commands through call. The parts agree by default:
// release signs with key, and config trusts that key, the backend's address and its CA. To test a
// refusal, change one of them.
class UpdateTest : public lifecycle::LifecycleTest {
 protected:
  // The TLS certificates take long to make: one set serves every test of a suite.
  static void SetUpTestSuite() {
    // The pid in the name keeps test processes running at the same time out of each other's
    // folder.
    certificate_folder() = fs::temp_directory_path() / ("nivora-update-certs-" + std::to_string(::getpid()));
    fs::create_directories(certificate_folder());
    auto made = fake::make_test_certificates(certificate_folder());
    // A failure leaves the optional empty, and SetUp then reports it in each test.
    if (made) certificates() = *made;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(certificate_folder(), ignored);
    // Another suite built on this fixture may run later in the same process; it must not find
    // paths to files that were just deleted.
    certificates().reset();
  }
  // A static local in a function defined in the header gives one shared instance to the test files
  // that include it, with no definition needed in a .cpp file.
  static fs::path& certificate_folder() {
    static fs::path folder;
    return folder;
  }
  static std::optional<fake::TestCertificates>& certificates() {
    static std::optional<fake::TestCertificates> made;
    return made;
  }

  void SetUp() override {
    // Must come first: the keys and the install root below are made under the root folder it
    // provides.
    LifecycleTest::SetUp();
    // Remembers where the trace stood, so that update_notes leaves out lines written by earlier
    // tests.
    trace_lines_before = test::trace_lines().size();
    key = make_key("release");
    ASSERT_TRUE(certificates()) << "the test certificates were not made";
    // This local name hides the static function, hence the qualified call. The assertion above
    // makes the dereference valid.
    const auto& certificates = *UpdateTest::certificates();
    ca_file = certificates.ca_certificate;
    auto started =
        fake::FakeBackend::start(fake::FakeBackend::Tls{certificates.server_certificate, certificates.server_key});
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    host.install(*backend);
    install_root = root / "install";
    write_program(install_root / "versions" / "1.6.7", "1.6.7");
    // The target is relative, so tests can compare it with "versions/1.6.7" wherever the temp
    // folder lies.
    fs::create_directory_symlink("versions/1.6.7", install_root / "current");
  }
  void TearDown() override {
    // The app goes first, while the backend and data folder it may be using still exist. Both
    // checks matter when SetUp stopped early or the test never called make_app.
    if (app) app.reset();
    if (backend) backend->stop();
    LifecycleTest::TearDown();
  }

  KeyPair make_key(const std::string& name) {
    const fs::path folder = root / "keys" / name;
    fs::create_directories(folder);
    // The -W flag makes a key without a password, so neither this nor a later signing stops at a
    // prompt.
    EXPECT_EQ(
        run_program({"minisign", "-G", "-W", "-p", (folder / "key.pub").string(), "-s", (folder / "key.sec").string()}),
        0);
    return KeyPair{read_text(folder / "key.pub"), folder / "key.sec"};
  }

  // The minisign signature file for `bytes`, with `comment` as the trusted comment.
  std::string sign(const KeyPair& pair, const std::string& bytes, const std::string& comment, bool legacy = false) {
    // The file names are fixed, so each call overwrites the last one's files; the signature is
    // returned as text and earlier results stay valid.
    const fs::path file = root / "to-sign";
    write_text(file, bytes);
    std::vector<std::string> args{"minisign", "-S",          "-s", pair.secret_key.string(),
                                  "-m",       file.string(), "-x", (root / "to-sign.minisig").string(),
                                  "-t",       comment};
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run_program(args), 0);
    return read_text(root / "to-sign.minisig");
  }

  static void write_program(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder / "assets");
    write_text(folder / "nivora", "#!/bin/sh\necho " + version + "\n");
    // Mode 0750: the script can be run, and it prints its version, which tells the installed
    // copies apart. The native-host beside it is plain text and gets no execute permission here.
    fs::permissions(folder / "nivora", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_text(folder / "native-host", "helper");
    write_text(folder / "assets" / "readme.txt", "НИВОРА " + version);
  }

  // A gzip-compressed tar package of a program folder for `version`.
  std::string make_package(const std::string& version) {
    const fs::path folder = root / ("package-" + version);
    write_program(folder, version);
    const fs::path tarball = root / ("package-" + version + ".tar.gz");
    // Packing "." from inside the folder puts nivora and assets at the top of the archive, with no
    // version folder around them.
    EXPECT_EQ(run_program({"tar", "-czf", tarball.string(), "-C", folder.string(), "."}), 0);
    return read_text(tarball);
  }

  static std::string file_name_of(const std::string& version) { return "nivora-" + version + "-linux-x86_64.tar.gz"; }
  // For 1.7.0 and its usual file name the fields are timestamp:1700000000,
  // file:nivora-1.7.0-linux-x86_64.tar.gz and version:1.7.0, separated by tabs. File and version
  // are separate arguments, so a test can sign a package under a comment that names another.
  static std::string comment_for(const std::string& file, const std::string& version) {
    return "timestamp:1700000000\tfile:" + file + "\tversion:" + version;
  }

  // Signed with the key that config trusts; for a signature the updater must not accept, sign with
  // another pair from make_key.
  fake::UpdateRelease release(const std::string& version) {
    const std::string file = file_name_of(version);
    const std::string package = make_package(version);
    return fake::UpdateRelease{version, file, package, sign(key, package, comment_for(file, version))};
  }

  // Returned by value, so a test can alter one field before passing it to make_state.
  UpdaterConfig config() {
    UpdaterConfig c;
    c.endpoint = backend->url(fake::FakeUpdateHost::kEndpointPath);
    c.public_key = key.public_key;
    c.current_version = "1.6.7";
    c.install_root = install_root;
    c.running_executable = install_root / "versions" / "1.6.7" / "nivora";
    c.ca_file = ca_file;
    return c;
  }

  std::shared_ptr<AutoUpdateState> make_state(UpdaterConfig c) {
    // The configuration is captured by value because the updater is created later, when the state
    // calls this function. The restart callback captures the fixture instead, so the state must
    // not restart anything after the test is gone.
    auto state = std::make_shared<AutoUpdateState>([c] { return Updater::create(c); },
                                                   [this](const fs::path& program) {
                                                     restarts.push_back(program);
                                                     // Looked up at the moment of the restart, so a test
                                                     // may assign replace after the state was made.
                                                     return replace(program);
                                                   });
    state->no_relaunch_marker = root / "app" / "update-no-relaunch";
    // Makes the marker's parent folder, so that the marker file can be written there.
    fs::create_directories(root / "app");
    return state;
  }

  // An App on the fake shell with the lifecycle and update states registered, the update state given.
  void make_app(std::shared_ptr<AutoUpdateState> state) {
    app_json = test::read_text(test::source_dir() / "config/app.json");
    commands_json = test::read_text(test::source_dir() / "config/commands.json");
    capabilities_json = test::read_text(test::source_dir() / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json, commands_json, capabilities_json};
    auto context = generate_app_context(bundle);
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}).has_value());
    // Moves the context away, so shell_config has to read it before this line.
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{false, {"nivora"}});
    lifecycle::register_lifecycle(*app);
    register_auto_update(*app, std::move(state));
  }

  // An update command's rejection as the page receives it: the text and the code it decides by.
  static json refusal(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message", message}, {"status", 0}};
  }

  // Needs make_app first, and blocks until the command replies; a command that never replies hangs
  // the test.
  CommandReply call(const std::string& name, json args = json::object()) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  static fs::path record_file() { return data() / "auto-update.json"; }
  fs::path current_target() const { return fs::read_symlink(install_root / "current"); }

  std::shared_ptr<lifecycle::LifecycleState> lifecycle_state() {
    return app->states().get<lifecycle::LifecycleState>();
  }

  // The native trace notes under the scope "update" written since the test began.
  std::vector<std::string> update_notes() const {
    std::vector<std::string> notes;
    const auto lines = test::trace_lines();
    for (std::size_t i = trace_lines_before; i < lines.size(); ++i) {
      const auto at = lines[i].find("-- update: ");
      // The searched text is 11 characters long, so a line ending in "-- update: ready" yields
      // "ready".
      if (at != std::string::npos) notes.push_back(lines[i].substr(at + 11));
    }
    return notes;
  }

  std::size_t trace_lines_before = 0;
  KeyPair key;
  fs::path ca_file;
  fs::path install_root;
  std::unique_ptr<fake::FakeBackend> backend;
  fake::FakeUpdateHost host;
  // The programs the state asked to restart into, in order, noted even though no restart takes
  // place.
  std::vector<fs::path> restarts;
  // The restart of the test never replaces the process: what it answers is the exec's failure.
  std::function<std::string(const fs::path&)> replace = [](const fs::path&) {
    return std::string("тест: exec не делается");
  };
  platform::FakeShell shell;
  std::string app_json, commands_json, capabilities_json;
  // Declared after shell, so it is destroyed before the shell it was given.
  std::unique_ptr<App> app;
};

}  // namespace nivora::auto_update
