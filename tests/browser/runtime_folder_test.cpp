// The runtime folder without XDG_RUNTIME_DIR: a /tmp/nivora-<uid> that another user made first (or a
// link put there) is never used, and the single instance and the browser bridge still work, from the
// profile's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "src/browser/bridge.hpp"
#include "src/browser/bridge_channel.hpp"
#include "src/platform/single_instance.hpp"
#include "tools/data_folder.hpp"
#include "tools/test_seams.hpp"

namespace nivora::browser {
namespace {

namespace fs = std::filesystem;

// The tests run against a private tree under /tmp: the environment is changed in SetUp and put
// back in TearDown, and the path the code would share with other users is moved to where a test
// can plant things at it.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp here, but TearDown still runs, with `root` and `saved` both empty.
    if (!tools::test_seams_built()) GTEST_SKIP() << "the shared temporary folder is a test switch";
    char pattern[] = "/tmp/nivora-runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "tmp");
    // The old values are read before the first change; an absent variable is kept as nullopt, so
    // that TearDown can unset it again rather than set it to an empty string.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "NIVORA_E2E", "NIVORA_SHARED_TMP"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("NIVORA_E2E", "1", 1);
    ::setenv("NIVORA_SHARED_TMP", (root / "tmp").c_str(), 1);
    shared = root / "tmp" / ("nivora-" + std::to_string(::getuid()));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // An empty root means SetUp stopped before the folder was made, so there is nothing to delete.
    if (!root.empty()) fs::remove_all(root, ec);
  }

  fs::path root;
  fs::path shared;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(RuntimeFolderTest, AFolderSomeoneElseMadeFirstGivesWayToTheProfilesOwn) {
  const fs::path own = root / "data/nivora/app/data/run";
  const fs::path elsewhere = root / "elsewhere";
  // Owned by this user and mode 0700, so the link case can be turned down only because it is a
  // link, not for its target's owner or mode.
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get both paths as
    // arguments.
    void (*plant)(const fs::path& shared, const fs::path& elsewhere);
    bool others_file = false;  // only where this test may give a file away (as root)
  };
  const Case cases[] = {
      {"nothing there: the shared folder is made", [](const fs::path&, const fs::path&) {}},
      {"a link to a private folder", [](const fs::path& s, const fs::path& e) { fs::create_directory_symlink(e, s); }},
      {"a folder open to others",
       [](const fs::path& s, const fs::path&) {
         fs::create_directory(s);
         ::chmod(s.c_str(), 0777);
       }},
      {"a file", [](const fs::path& s, const fs::path&) { std::ofstream(s) << "x"; }},
      {"a private folder of another user",
       [](const fs::path& s, const fs::path&) {
         // The chown succeeds only for root, which is why this case is marked and left out
         // otherwise.
         fs::create_directory(s);
         ::chmod(s.c_str(), 0700);
         (void)::chown(s.c_str(), 65534, 65534);
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.others_file && ::geteuid() != 0) continue;
    std::error_code ec;
    // remove_all deletes a link itself and not what it points to, so `elsewhere` survives from
    // case to case.
    fs::remove_all(shared, ec);
    fs::remove_all(root / "data", ec);
    c.plant(shared, elsewhere);
    // symlink_status looks at the entry without following it. With nothing planted the shared
    // folder is expected; with anything there, the profile's own.
    const bool planted = fs::symlink_status(shared).type() != fs::file_type::not_found;
    const fs::path expected = planted ? own : shared;

    auto folder = tools::runtime_folder();
    ASSERT_TRUE(folder) << c.name << ": " << folder.error();
    EXPECT_EQ(*folder, expected) << c.name;
    struct stat info {};
    // lstat, so that a link in place of the folder would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700) << c.name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name << ": nothing goes through the link";

    // A second start hands its arguments over to the first.
    auto socket = platform::SingleInstance::default_socket_path();
    ASSERT_TRUE(socket) << c.name << ": " << socket.error();
    EXPECT_EQ(socket->parent_path(), expected) << c.name;
    std::promise<std::vector<std::string>> handed;
    auto first = platform::SingleInstance::claim(*socket, {"nivora"},
                                                 [&](std::vector<std::string> args) { handed.set_value(args); });
    ASSERT_TRUE(first) << c.name << ": " << first.error();
    EXPECT_EQ(first->first, platform::SingleInstance::Role::primary) << c.name;
    // `first` is still held here, so this claim must come out as secondary and pass its arguments
    // on.
    auto second = platform::SingleInstance::claim(*socket, {"nivora", "nivora://open"}, [](auto) {});
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    EXPECT_EQ(second->first, platform::SingleInstance::Role::secondary) << c.name;
    // Taking the future after the handover is fine: the promise keeps a value that was set
    // earlier.
    auto arguments = handed.get_future();
    ASSERT_EQ(arguments.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(arguments.get(), (std::vector<std::string>{"nivora", "nivora://open"})) << c.name;

    // The bridge is raised in the same folder, where native-host finds it.
    auto bridge_socket = bridge_socket_path();
    ASSERT_TRUE(bridge_socket) << c.name << ": " << bridge_socket.error();
    EXPECT_EQ(*bridge_socket, expected / "bridge") << c.name;
    BridgeState bridge;
    // The allowed program is this test's own executable, because the connection below comes from
    // this same process.
    bridge.start(BridgeOptions{*bridge_socket, fs::read_symlink("/proc/self/exe")});
    ASSERT_EQ(::lstat(bridge_socket->c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISSOCK(info.st_mode)) << c.name;
    auto connected = connect_bridge_socket(*bridge_socket);
    ASSERT_TRUE(connected) << c.name << ": " << connected.error();
    ::close(*connected);
  }
}

}  // namespace
}  // namespace nivora::browser
