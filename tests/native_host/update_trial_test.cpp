// The update guard: its arguments, and what it does when the watched start of an update ends before
// the update came up, after it came up, or by the user's own early quit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "src/auto_update/install_root.hpp"
#include "src/auto_update/outcome.hpp"
#include "src/lifecycle/marker.hpp"
#include "src/native_host/update_trial.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "tests/native_host/waiting_child.hpp"

namespace nivora::native_host {
namespace {

namespace fs = std::filesystem;
using auto_update::InstallRoot;
using auto_update::ProcessIdentity;
using auto_update::TrialRecord;

TEST(UpdateTrialArguments, AreReadStrictly) {
  const std::vector<std::string> good{
      "--nivora-update-trial", "42", "1234", "/opt/nivora", "1.7.0", "--", "--autostart"};
  const auto watch = parse_trial_arguments(good);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->watched, (ProcessIdentity{42, 1234}));
  EXPECT_EQ(watch->root, "/opt/nivora");
  EXPECT_EQ(watch->version, "1.7.0");
  EXPECT_EQ(watch->relaunch, std::vector<std::string>{"--autostart"});
  const std::vector<std::vector<std::string>> bad{
      {"--nivora-watch-exit", "42", "1234", "/opt/nivora", "1.7.0", "--"},
      {"--nivora-update-trial", "42", "1234", "/opt/nivora", "1.7.0"},
      {"--nivora-update-trial", "42", "1234", "/opt/nivora", "1.7.0", "x"},
      {"--nivora-update-trial", "0", "1234", "/opt/nivora", "1.7.0", "--"},
      {"--nivora-update-trial", "42", "12a4", "/opt/nivora", "1.7.0", "--"},
      {"--nivora-update-trial", "42", "1234", "opt/nivora", "1.7.0", "--"},
      {"--nivora-update-trial", "42", "1234", "/opt/nivora", "../1.7.0", "--"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse_trial_arguments(args)) << args[1] << " " << args[3] << " " << args[4];
}

class UpdateGuardTest : public lifecycle::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    install = root / "install";
    fs::create_directories(install / "versions" / "1.6.7");
    fs::create_directories(install / "versions" / "1.7.0");
    fs::create_directory_symlink("versions/1.6.7", install / "current");
  }

  // Lets the child go and waits for its end.
  static void let_go(testing::WaitingChild& child) {
    testing::let_go(child);
    ::waitpid(child.pid, nullptr, 0);
  }

  fs::path install;
};

TEST_F(UpdateGuardTest, AStartThatEndsBeforeTheUpdateCameUpGoesBack) {
  enum class Ending { fails, came_up, user_quit, id_reused };
  struct Case {
    const char* name;
    Ending ending;
    bool relaunched;
    bool failed;
  };
  const Case cases[] = {
      {"it ends before its window came up", Ending::fails, true, true},
      {"it came up", Ending::came_up, false, false},
      {"the user quit before its window came up", Ending::user_quit, false, false},
      {"the watched process is gone and its id taken", Ending::id_reused, true, true},
  };
  for (const auto& c : cases) {
    const InstallRoot root(install);
    std::error_code ignored;
    fs::remove(install / "failed-versions.json", ignored);
    fs::remove(data() / "auto-update.json", ignored);
    fs::create_directories(install / "versions" / "1.7.0");
    testing::WaitingChild child = testing::start_waiting_child(c.ending == Ending::user_quit ? 0 : 1);
    auto identity = *auto_update::process_identity(static_cast<std::uint32_t>(child.pid));
    if (c.ending == Ending::id_reused) identity.start_time += 1;
    ASSERT_TRUE(root.write_trial(TrialRecord{"1.7.0", "1.6.7", auto_update::UpdateTrigger::manual, identity}));
    if (c.ending == Ending::user_quit) {
      lifecycle::ProcessMarker marker;
      marker.session_id = "s";
      marker.pid = static_cast<std::uint32_t>(child.pid);
      marker.version = "1.7.0";
      marker.clean_exit = true;
      lifecycle::write_process_marker(marker);
    }

    std::vector<std::pair<fs::path, std::vector<std::string>>> relaunches;
    auto guard = std::async(std::launch::async, [&] {
      return watch_update_trial(TrialWatch{identity, install, "1.7.0", {"--autostart"}},
                                [&](const fs::path& program, const std::vector<std::string>& arguments) {
                                  relaunches.emplace_back(program, arguments);
                                  return true;
                                });
    });
    if (c.ending == Ending::came_up) {
      // As mark_healthy ends the trial; the process runs on.
      EXPECT_EQ(guard.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.name;
      root.clear_trial();
    }
    if (c.ending != Ending::id_reused) {
      EXPECT_EQ(guard.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready,
                c.ending == Ending::came_up)
          << c.name << ": the guard ends with the trial, or waits for the process";
    }
    let_go(child);
    ASSERT_EQ(guard.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(guard.get(), 0) << c.name;

    if (c.relaunched) {
      ASSERT_EQ(relaunches.size(), 1u) << c.name;
      EXPECT_EQ(relaunches[0].first, install / "current" / "nivora") << c.name;
      EXPECT_EQ(relaunches[0].second, std::vector<std::string>{"--autostart"}) << c.name;
    } else {
      EXPECT_TRUE(relaunches.empty()) << c.name;
    }
    EXPECT_EQ(root.failed_versions(), c.failed ? std::vector<std::string>{"1.7.0"} : std::vector<std::string>{})
        << c.name;
    const auto trial = root.trial();
    if (c.ending == Ending::user_quit) {
      ASSERT_TRUE(trial) << c.name << ": the next start tries again";
      EXPECT_FALSE(trial->started_by) << c.name;
    } else {
      EXPECT_FALSE(trial) << c.name;
    }
    EXPECT_EQ(fs::read_symlink(install / "current"), "versions/1.6.7") << c.name;
    if (c.failed) {
      const auto outcome = auto_update::take_update_outcome("1.6.7");
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_FALSE(outcome->installed);
      EXPECT_EQ(*outcome->record.error,
                "версия 1.7.0 не запустилась (она завершилась, не открыв окна), работает 1.6.7; эта версия больше не "
                "будет предложена");
    }
  }
}

}  // namespace
}  // namespace nivora::native_host
