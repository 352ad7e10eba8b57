// The Linux detached launcher with real programs: session, streams, inherited files, reaping, errors.
#include "src/platform/detached_launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nivora::platform {
namespace {

namespace fs = std::filesystem;
using Breakaway = DetachedLauncher::Breakaway;

class DetachedLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // Waits until `path` holds a whole report (the script writes "end" last), or a deadline passes.
  static std::string wait_for_report(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().ends_with("end\n") || std::chrono::steady_clock::now() > deadline) return text.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The state letter of process `pid` from /proc ('Z' for a zombie), or none once it is gone.
  static std::optional<char> process_state(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
  }

  fs::path root;
  std::shared_ptr<DetachedLauncher> launcher = create_detached_launcher();
};

TEST_F(DetachedLauncherTest, ProgramRunsInItsOwnSessionWithNullStreamsAndNoInheritedFiles) {
  const fs::path report = root / "report";
  // A descriptor this process leaves open across exec: the program must not get it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Everything is read before the report's own file is opened.
  const std::string script =
      "out=\"$1\"; fds=$(ls /proc/$$/fd | wc -l); sid=$(cut -d' ' -f6 /proc/$$/stat); "
      "streams=$(for fd in 0 1 2; do echo \"fd$fd $(readlink /proc/$$/fd/$fd)\"; done); "
      "printf 'pid %s\\narg %s\\nsid %s\\n%s\\nfds %s\\nend\\n' $$ \"$2\" $sid \"$streams\" $fds > \"$out.tmp\" && "
      "mv \"$out.tmp\" \"$out\"";
  auto pid =
      launcher->launch({"/bin/sh", "-c", script, "sh", report.string(), "two words 'and' \"quotes\""}, Breakaway::none);
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  const std::string text = wait_for_report(report);
  EXPECT_NE(text.find("pid " + std::to_string(*pid) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg two words 'and' \"quotes\"\n"), std::string::npos) << text;
  // A session of its own: its session id is its own process id.
  EXPECT_NE(text.find("sid " + std::to_string(*pid) + "\n"), std::string::npos) << text;
  for (const char* fd : {"fd0", "fd1", "fd2"}) {
    EXPECT_NE(text.find(std::string(fd) + " /dev/null\n"), std::string::npos) << text;
  }
  // The three streams, and the directory that `ls` reads while it lists them.
  EXPECT_NE(text.find("fds 4\n"), std::string::npos) << text;
}

TEST_F(DetachedLauncherTest, ProgramThatEndsIsReapedNotLeftAZombie) {
  auto pid = launcher->launch({"/bin/true"}, Breakaway::none);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<char> state = process_state(*pid);
  while (state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = process_state(*pid);
  }
  EXPECT_EQ(state, std::nullopt) << "state " << state.value_or('?');
}

TEST_F(DetachedLauncherTest, UnstartableProgramsAreErrors) {
  struct Case {
    std::vector<std::string> argv;
    Breakaway breakaway;
    std::string error;
  };
  const std::string missing = (root / "no such program").string();
  const std::vector<Case> cases{
      {{}, Breakaway::none, "no program path"},
      {{"true"}, Breakaway::none, "no program path"},
      {{missing}, Breakaway::none, std::strerror(ENOENT)},
      {{root.string()}, Breakaway::none, std::strerror(EACCES)},
  };
  for (const auto& c : cases) {
    auto pid = launcher->launch(c.argv, c.breakaway);
    ASSERT_FALSE(pid.has_value()) << testing::PrintToString(c.argv);
    EXPECT_EQ(pid.error(), c.error) << testing::PrintToString(c.argv);
  }
}

TEST_F(DetachedLauncherTest, OwnScopeWithoutAUserManagerStartsNothing) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  const fs::path marker = root / "ran";
  auto pid = launcher->launch({"/bin/sh", "-c", "touch \"$0\"", marker.string()}, Breakaway::own_scope);
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error(), "no systemd user manager");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace nivora::platform
