// The update guard: its arguments, and what it does when the watched start of an update ends before
// the update came up, after it came up, or does not come up within its limit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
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

// Checks how the update guard reads its arguments, then runs the guard itself against real child
// processes and a small install tree. For each way a start can end, the test writes a trial naming
// the child, runs watch_update_trial on another thread and brings that ending about. It clears the
// trial, lets the child go, or leaves the guard to end it. Afterwards the relaunches, failed
// versions, trial, current link and outcome text must all tell the same story. The trial has to be
// in place before the guard starts, because its removal is the sign that the update came up.
TEST(UpdateTrialArguments, AreReadStrictly) {
  const std::vector<std::string> good{
      "--nivora-update-trial", "42", "1234", "/opt/nivora", "1.7.0", "--", "--autostart"};
  const auto watch = parse_trial_arguments(good);
  ASSERT_TRUE(watch);
  // The watched process is named by its id and its start time together, so a later process that
  // got the same id is not taken for it.
  EXPECT_EQ(watch->watched, (ProcessIdentity{42, 1234}));
  EXPECT_EQ(watch->root, "/opt/nivora");
  EXPECT_EQ(watch->version, "1.7.0");
  EXPECT_EQ(watch->relaunch, std::vector<std::string>{"--autostart"});
  // The rows in turn: another mode's word, no separator, a different word in its place, process id
  // 0, a letter in the start time, a relative install root, and a version that would step out of
  // its folder as a path.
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

// Gives each test an install tree with two version folders and `current` on the older one, the
// state a failed trial has to end in.
class UpdateGuardTest : public lifecycle::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    install = root / "install";
    fs::create_directories(install / "versions" / "1.6.7");
    fs::create_directories(install / "versions" / "1.7.0");
    // The link's text is relative to the install folder, so reading it back gives "versions/1.6.7"
    // and not a full path.
    fs::create_directory_symlink("versions/1.6.7", install / "current");
  }

  // Lets the child go and waits for its end.
  static void let_go(testing::WaitingChild& child) {
    testing::let_go(child);
    ::waitpid(child.pid, nullptr, 0);
  }

  fs::path install;
};

// A start that never comes up: it waits on a pipe that is never written, with SIGTERM blocked when it
// should outlast the polite request (blocked in the parent around the fork, so the child has it from its
// first instruction on).
testing::WaitingChild start_hanging_child(bool deaf_to_sigterm) {
  sigset_t term;
  sigset_t before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A fork copies the signal mask of the calling thread, so blocking here is enough. `before` is
  // filled only in this case and is used only in the matching restore.
  if (deaf_to_sigterm) ::pthread_sigmask(SIG_BLOCK, &term, &before);
  // The write end has to stay open while the child should hang: closing it ends the read, and the
  // child would exit with 0.
  testing::WaitingChild child = testing::start_waiting_child(0);
  if (deaf_to_sigterm) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return child;
}

TEST_F(UpdateGuardTest, AStartThatDoesNotComeUpGoesBack) {
  enum class Ending { fails, came_up, clean_exit, id_reused, hangs, hangs_deaf };
  // `failed` says whether the guard should give the version up, which means one relaunch, an entry
  // among the failed versions and an outcome to report.
  struct Case {
    const char* name;
    Ending ending;
    bool failed;
    int killed_by = 0;  // the signal the guard ended the start with
  };
  const Case cases[] = {
      {"it ends before its window came up", Ending::fails, true},
      {"it came up", Ending::came_up, false},
      // Nobody can tell an early quit from a version that exits at once; it is tried once, not at every start.
      {"it exits cleanly before its window came up", Ending::clean_exit, true},
      {"the watched process is gone and its id taken", Ending::id_reused, true},
      {"it shows no window within the limit", Ending::hangs, true, SIGTERM},
      {"it shows no window within the limit and ignores the request to end", Ending::hangs_deaf, true, SIGKILL},
  };
  for (const auto& c : cases) {
    // Hides the fixture's folder of the same name for the rest of the round; `install` still leads
    // to the tree.
    const InstallRoot root(install);
    std::error_code ignored;
    // The failed versions and the outcome of an earlier round would otherwise be taken for results
    // of this one.
    fs::remove(install / "failed-versions.json", ignored);
    fs::remove(data() / "auto-update.json", ignored);
    fs::create_directories(install / "versions" / "1.7.0");
    const bool hangs = c.ending == Ending::hangs || c.ending == Ending::hangs_deaf;
    testing::WaitingChild child = hangs ? start_hanging_child(c.ending == Ending::hangs_deaf)
                                        : testing::start_waiting_child(c.ending == Ending::clean_exit ? 0 : 1);
    auto identity = *auto_update::process_identity(static_cast<std::uint32_t>(child.pid));
    // The process lives, but its start time no longer fits the identity, just as when the id has
    // passed to another process.
    if (c.ending == Ending::id_reused) identity.start_time += 1;
    ASSERT_TRUE(root.write_trial(TrialRecord{"1.7.0", "1.6.7", auto_update::UpdateTrigger::manual, identity}));
    if (c.ending == Ending::clean_exit) {
      lifecycle::ProcessMarker marker;
      // The marker matches the child and says it ended cleanly, and the guard still has to count
      // the start as failed.
      marker.session_id = "s";
      marker.pid = static_cast<std::uint32_t>(child.pid);
      marker.version = "1.7.0";
      marker.clean_exit = true;
      lifecycle::write_process_marker(marker);
    }

    TrialWatch watch{identity, install, "1.7.0", {"--autostart"}};
    // Short limits, so the guard asks the child to end after about 100 ms and kills a deaf one
    // about 100 ms later. The other rounds keep the defaults, so that no limit ends them.
    if (hangs) {
      watch.window_limit = std::chrono::milliseconds(100);
      watch.end_grace = std::chrono::milliseconds(100);
    }
    // Filled on the guard's thread and read only after guard.get(), so it needs no lock.
    std::vector<std::pair<fs::path, std::vector<std::string>>> relaunches;
    auto guard = std::async(std::launch::async, [&] {
      // Stands in for starting the program: it notes what would be started and reports success.
      return watch_update_trial(watch, [&](const fs::path& program, const std::vector<std::string>& arguments) {
        relaunches.emplace_back(program, arguments);
        return true;
      });
    });
    if (c.ending == Ending::came_up) {
      // As mark_healthy ends the trial; the process runs on.
      EXPECT_EQ(guard.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.name;
      root.clear_trial();
    }
    if (c.ending != Ending::id_reused && !hangs) {
      // With the trial cleared, the guard has to finish although the process still runs; in the
      // two rounds that end by exiting, it has to be waiting still. A reused id is left out
      // because the guard may finish at once there.
      EXPECT_EQ(guard.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready,
                c.ending == Ending::came_up)
          << c.name << ": the guard ends with the trial, or waits for the process";
    }
    if (hangs) {
      // The guard ends it: never let go.
      ASSERT_EQ(guard.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
      int status = 0;
      ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid) << c.name;
      // A blocked SIGTERM only stays pending, so the deaf child must show SIGKILL, which cannot be
      // blocked; the other hanging child must show SIGTERM.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.killed_by) << c.name << ": status " << status;
      ::close(child.go);
    } else {
      let_go(child);
    }
    ASSERT_EQ(guard.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(guard.get(), 0) << c.name;

    if (c.failed) {
      ASSERT_EQ(relaunches.size(), 1u) << c.name;
      // The relaunch goes through the `current` link and not through a version folder, so it
      // starts whatever the link names by then.
      EXPECT_EQ(relaunches[0].first, install / "current" / "nivora") << c.name;
      EXPECT_EQ(relaunches[0].second, std::vector<std::string>{"--autostart"}) << c.name;
    } else {
      EXPECT_TRUE(relaunches.empty()) << c.name;
    }
    EXPECT_EQ(root.failed_versions(), c.failed ? std::vector<std::string>{"1.7.0"} : std::vector<std::string>{})
        << c.name;
    EXPECT_FALSE(root.trial()) << c.name << ": no start tries it again";
    EXPECT_EQ(fs::read_symlink(install / "current"), "versions/1.6.7") << c.name;
    if (c.failed) {
      const auto outcome = auto_update::take_update_outcome("1.6.7");
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_FALSE(outcome->installed);
      // Only running out of time gets the first text. A process whose id was reused counts as
      // ended, like one that exited.
      const std::string why = hangs ? "она не открыла окна за отведённое время" : "она завершилась, не открыв окна";
      EXPECT_EQ(*outcome->record.error,
                "версия 1.7.0 не запустилась (" + why + "), работает 1.6.7; эта версия больше не будет предложена")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace nivora::native_host
