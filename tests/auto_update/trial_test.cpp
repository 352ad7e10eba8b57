// An installed update on trial: how a start takes it up (or records that an earlier start of it never
// came up), how it becomes the current version once it came up, and that a failed version is not
// offered again.
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/auto_update/install_root.hpp"
#include "tests/auto_update/update_fixture.hpp"

namespace nivora::auto_update {
namespace {

// Works on an install root where 1.6.7 is current and 1.7.0 and 1.5.0 are unpacked beside it, with
// the test process in the role of the starting app. The trial tests write a trial record, drive a
// start or mark_healthy, and then read back what changed on disk: the links, the trial, the failed
// list and the outcome record.
class TrialTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    write_program(install_root / "versions" / "1.7.0", "1.7.0");
    write_program(install_root / "versions" / "1.5.0", "1.5.0");
    // A trial whose started_by equals this identity was taken up by the present start; a different
    // identity there means an earlier start took it up.
    self = *process_identity(static_cast<std::uint32_t>(::getpid()));
  }
  // The version folder is derived from the version string and is not created here, so a context
  // for 2.0.0 names a folder that does not exist.
  StartContext start_of(const std::string& running_version) {
    return StartContext{InstallRoot(install_root),
                        running_version,
                        self,
                        {"nivora", "--autostart"},
                        install_root / "versions" / running_version,
                        &launcher};
  }
  // A missing link gives an empty string instead of an exception, so it shows up as a failed
  // comparison in the test.
  std::string link(const char* name) const {
    std::error_code ec;
    return fs::read_symlink(install_root / name, ec).string();
  }

  ProcessIdentity self;
  // Records launches for the tests to inspect. start_of hands out a pointer to it, so a
  // StartContext must not outlive the fixture.
  platform::FakeDetachedLauncher launcher;
};

TEST_F(TrialTest, WhatAStartDoesAboutTheUpdateOnTrial) {
  // Same pid, different start time: pids are reused, so the pid alone must not make an earlier
  // process pass for this one.
  const ProcessIdentity other{self.pid, self.start_time + 1};
  struct Case {
    const char* name;
    std::optional<ProcessIdentity> started_by;  // no trial at all when `running` is empty
    const char* running;
    bool runs_update;
    std::optional<ProcessIdentity> started_by_after;  // nothing: the trial is over
    const char* guard_folder;                         // the version whose companion guards; none: no guard
    // When set, 1.7.0 must be in the failed list, its folder gone, and an outcome record waiting
    // to be taken.
    bool failed;
  };
  // In the second row 1.6.7 runs with a trial nobody has started: the start is told to run 1.7.0
  // instead, self is recorded, and 1.6.7's companion is launched as guard. Since exec keeps pid
  // and start time, the fourth row then finds self already recorded under 1.7.0 and launches no
  // second guard. In the fifth row 1.7.0 runs with nothing recorded, so it records itself and gets
  // its guard then.
  const Case cases[] = {
      {"no update on trial", std::nullopt, "", false, std::nullopt, nullptr, false},
      {"the version before starts it", std::nullopt, "1.6.7", true, self, "1.6.7", false},
      {"an earlier start of it never came up", other, "1.6.7", false, std::nullopt, nullptr, true},
      {"its own start, begun by the version before", self, "1.7.0", false, self, nullptr, false},
      {"its own start, begun by hand", std::nullopt, "1.7.0", false, self, "1.6.7", false},
      {"a third version runs", std::nullopt, "2.0.0", false, std::nullopt, nullptr, false},
  };
  // The rows share one install root, so each begins by clearing the trial, the failed list and the
  // outcome record left by the row before.
  for (const auto& c : cases) {
    const InstallRoot root(install_root);
    root.clear_trial();
    std::error_code ignored;
    fs::remove(install_root / "failed-versions.json", ignored);
    fs::remove(record_file(), ignored);
    // A failed row deletes this folder, so it is written again for the rows after it.
    write_program(install_root / "versions" / "1.7.0", "1.7.0");
    // The launcher keeps its launches across rows, so a row is judged by how many it adds.
    const std::size_t launches_before = launcher.launches().size();
    // An empty running version means no trial is written, and the start is then made as 1.6.7.
    const std::string running = *c.running != '\0' ? c.running : "1.6.7";
    if (*c.running != '\0') {
      ASSERT_TRUE(root.write_trial(TrialRecord{"1.7.0", "1.6.7", UpdateTrigger::exit, c.started_by}));
    }

    const auto instead = begin_update_start(start_of(running));
    if (c.runs_update) {
      EXPECT_EQ(instead, install_root / "versions" / "1.7.0" / "nivora") << c.name;
    } else {
      EXPECT_FALSE(instead) << c.name;
    }
    const auto trial = root.trial();
    EXPECT_EQ(trial.has_value(), c.started_by_after.has_value()) << c.name;
    if (trial && c.started_by_after) {
      EXPECT_EQ(trial->started_by, *c.started_by_after) << c.name;
    }
    const auto launches = launcher.launches();
    if (c.guard_folder != nullptr) {
      ASSERT_EQ(launches.size(), launches_before + 1) << c.name;
      const auto& argv = launches.back().argv;
      // In both guarded rows the guard is the companion of 1.6.7, the version before, and not that
      // of the version on trial.
      EXPECT_EQ(argv[0], (install_root / "versions" / c.guard_folder / "native-host").string()) << c.name;
      // From index 5 on come the version on trial, a separator and the app's own arguments without
      // its program name, so "--autostart" survives a restart by the guard.
      EXPECT_EQ(std::vector<std::string>(argv.begin() + 5, argv.end()),
                (std::vector<std::string>{"1.7.0", "--", "--autostart"}))
          << c.name << ": the guard starts the app again as it was started";
    } else {
      EXPECT_EQ(launches.size(), launches_before) << c.name;
    }
    EXPECT_EQ(root.failed_versions(), c.failed ? std::vector<std::string>{"1.7.0"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(fs::exists(install_root / "versions" / "1.7.0"), !c.failed) << c.name;
    EXPECT_EQ(current_target(), "versions/1.6.7") << c.name << ": only a version that came up becomes current";
    if (c.failed) {
      // Read as the surviving 1.6.7 would read it. The "exit" trigger and both versions come from
      // the trial record written above.
      const auto outcome = take_update_outcome("1.6.7");
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_EQ(outcome->record.version, "1.7.0");
      EXPECT_EQ(outcome->record.from, "1.6.7");
      EXPECT_EQ(trigger_name(outcome->record.when), "exit");
      EXPECT_FALSE(outcome->installed);
      ASSERT_TRUE(outcome->record.error);
      EXPECT_EQ(*outcome->record.error,
                "версия 1.7.0 не запустилась (её прошлый запуск не дошёл до окна), работает 1.6.7; эта версия больше "
                "не будет предложена");
    }
  }
}

TEST_F(TrialTest, AStartThatCannotRunTheUpdateRecordsItFailed) {
  const InstallRoot root(install_root);
  ASSERT_TRUE(root.write_trial(TrialRecord{"1.7.0", "1.6.7", UpdateTrigger::startup, std::nullopt}));
  const auto start = start_of("1.6.7");
  ASSERT_TRUE(begin_update_start(start));
  // Follows begin_update_start as in a real start: that call hands back the program to run, and
  // this one reports that running it did not work. The trial must end here, with the failure
  // recorded for 1.6.7 to take.
  update_start_failed(start, "Exec format error");
  EXPECT_FALSE(root.trial());
  EXPECT_EQ(root.failed_versions(), std::vector<std::string>{"1.7.0"});
  const auto outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->record.error->find("не запускается: Exec format error"), std::string::npos)
      << *outcome->record.error;
}

// The update came up: it becomes current, the version before it previous, and older ones go.
TEST_F(TrialTest, AnUpdateThatCameUpBecomesCurrentAndOldVersionsGo) {
  const InstallRoot root(install_root);
  // Starts out at 1.5.0, so the checks below can tell that the link moved to 1.6.7 and that 1.5.0
  // was then removed.
  fs::create_directory_symlink("versions/1.5.0", install_root / "previous");
  ASSERT_TRUE(root.write_trial(TrialRecord{"1.7.0", "1.6.7", UpdateTrigger::manual, self}));
  // The refusal must also leave the trial in place, or the next call would have nothing to
  // confirm.
  EXPECT_FALSE(mark_healthy(root, "1.6.7")) << "only the version on trial";
  EXPECT_TRUE(mark_healthy(root, "1.7.0"));
  EXPECT_EQ(link("current"), "versions/1.7.0");
  EXPECT_EQ(link("previous"), "versions/1.6.7");
  EXPECT_FALSE(root.trial());
  EXPECT_TRUE(fs::exists(install_root / "versions" / "1.7.0" / "nivora"));
  EXPECT_TRUE(fs::exists(install_root / "versions" / "1.6.7" / "nivora")) << "the previous version is kept";
  EXPECT_FALSE(fs::exists(install_root / "versions" / "1.5.0")) << "versions beyond the previous one go";
  // The first success cleared the trial, so a repeated call changes nothing and answers false.
  EXPECT_FALSE(mark_healthy(root, "1.7.0")) << "once";
}

// A version that did not start here is not offered again; the next one is.
TEST_F(TrialTest, AFailedVersionIsNotOfferedAgain) {
  InstallRoot(install_root).add_failed_version("1.7.0");
  host.publish(release("1.7.0"));
  auto state = make_state(config());
  auto prepared = prepare_update(*state, [](const json&) {});
  ASSERT_TRUE(prepared) << prepared.error();
  // A null value inside a successful result means there is nothing to offer; it is not an error.
  EXPECT_TRUE(prepared->is_null());
  // The block is on the exact version: the same state, with 1.7.0 still in the failed list, offers
  // 1.7.1.
  host.publish(release("1.7.1"));
  prepared = prepare_update(*state, [](const json&) {});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)["version"], "1.7.1");
}

}  // namespace
}  // namespace nivora::auto_update
