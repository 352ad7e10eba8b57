// Deep-link registration: the desktop entry's text and the scheme default set through xdg-mime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/deep_links.hpp"

namespace nivora::platform {
namespace {

namespace fs = std::filesystem;

// The tests check the text of a desktop entry, the registration that puts such an entry in an
// applications folder and makes it a scheme's default, and the wait tied to a launch becoming
// visible. Each registration test builds a private folder tree in the temp directory and points
// HOME and the XDG variables at it before it calls register_url_schemes, because the desktop tools
// find their files through the environment. That call gives true when it had something to register
// and false when entry and default already stood. The wait is tested with a counted sleep in place
// of a real one.
TEST(DeepLinks, EntryQuotesTheExecutableOnlyWhenItHoldsAReservedCharacter) {
  const struct {
    const char* executable;
    // The whole line up to its newline, so a match also proves that nothing follows %u. A percent
    // sign is doubled but does not call for quotes. In the third case the space, quote and dollar
    // do: the path is wrapped in quotes, the inner quote and dollar get a backslash, and %1
    // becomes %%1.
    const char* exec;
  } cases[] = {
      {"/usr/bin/nivora", "Exec=/usr/bin/nivora %u\n"},
      {"/home/u/100%/nivora", "Exec=/home/u/100%%/nivora %u\n"},
      {"/opt/my apps/ni\"vo$ra%1", "Exec=\"/opt/my apps/ni\\\"vo\\$ra%%1\" %u\n"},
      {"/home/u/(new)/nivora", "Exec=\"/home/u/(new)/nivora\" %u\n"},
  };
  for (const auto& c : cases) {
    const auto entry = url_handler_desktop_entry("NIVORA", c.executable, {"nivora"});
    EXPECT_NE(entry.find(c.exec), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/nivora;\n"), std::string::npos);
    EXPECT_NE(entry.find("NoDisplay=true"), std::string::npos);
  }
}

// The registered handler as the desktop's own opener runs it: xdg-open, in a session it knows no
// desktop of, hands a link to the program the entry names.
TEST(DeepLinks, XdgOpenHandsALinkToTheRegisteredProgram) {
  // The shell's exit status is nonzero when the command is not found, and the test is then
  // skipped, not failed.
  if (std::system("command -v xdg-open >/dev/null") != 0) GTEST_SKIP() << "xdg-open is not installed";
  // The process id keeps runs at the same time apart; a tree left by an earlier process with the
  // same id is removed first.
  const fs::path root = fs::temp_directory_path() / ("nivora-links-open-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config");
  fs::create_directories(root / "system");
  const fs::path program = root / "handler";
  const fs::path received = root / "received";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run. It prints its first argument without a newline, which
  // lets the test compare the link exactly.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << received.string() << "'\n";
  // A file made by a stream has no execute permission, and the handler could not be started
  // without it.
  fs::permissions(program, fs::perms::owner_all);
  // The variables the other tests of this program may need are given back as they were.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  // The value is copied because later setenv calls may invalidate the pointer from getenv. An
  // unset variable is kept as nullopt, apart from an empty one, so that it can be unset again
  // below.
  for (const char* name : {"DISPLAY", "BROWSER", "XDG_DATA_DIRS"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);  // no other handler of the scheme
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
  ::setenv("DISPLAY", ":nivora-test", 1);  // xdg-open asks the desktop's handlers only with a display
  ::setenv("BROWSER", "false", 1);         // and would try web browsers after them

  auto registered = register_url_schemes(root / "data/applications", "NIVORA", program, {"nivora"});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  // The single quotes keep the shell from reading the question mark as a pattern. The output is
  // read right after this call, so the handler has to be done by the time xdg-open returns.
  EXPECT_EQ(std::system("xdg-open 'nivora://auth/callback?code=42' >/dev/null 2>&1"), 0);
  std::ifstream got(received);
  std::stringstream text;
  text << got.rdbuf();
  EXPECT_EQ(text.str(), "nivora://auth/callback?code=42");
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  fs::remove_all(root);
}

TEST(DeepLinks, RegistersOnceAndSetsTheDefaultHandler) {
  const fs::path root = fs::temp_directory_path() / ("nivora-links-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Only the config folder is made here; data/applications does not exist yet when the first
  // registration runs.
  fs::create_directories(root / "config");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);

  auto first = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  // The same arguments again: the entry and the default are in place, so the result is a success
  // that holds false.
  auto second = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);

  // The default set for the user lands in mimeapps.list under XDG_CONFIG_HOME, which is why that
  // variable must be set before registering.
  std::ifstream list(root / "config/mimeapps.list");
  std::stringstream text;
  text << list.rdbuf();
  EXPECT_NE(text.str().find("x-scheme-handler/nivora=nivora-url-handler.desktop"), std::string::npos) << text.str();
  fs::remove_all(root);
}

// A run that wrote the entry but quit before xdg-mime set the default leaves the same entry behind:
// the next start must still set the default.
TEST(DeepLinks, AnEntryLeftHalfWayIsRegisteredAgain) {
  const fs::path root = fs::temp_directory_path() / ("nivora-links-half-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config");
  fs::create_directories(root / "data/applications");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
  // The text comes from the same function and arguments as the registration below, so the entry
  // alone looks finished and only the default is missing.
  std::ofstream(root / "data/applications/nivora-url-handler.desktop")
      << url_handler_desktop_entry("NIVORA", "/usr/bin/nivora", {"nivora"});

  auto registered = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  // True although the entry's text already matched: comparing the file alone would give false here
  // and leave the scheme without a default.
  EXPECT_TRUE(*registered);
  std::ifstream list(root / "config/mimeapps.list");
  std::stringstream text;
  text << list.rdbuf();
  EXPECT_NE(text.str().find("x-scheme-handler/nivora=nivora-url-handler.desktop"), std::string::npos) << text.str();
  auto again = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  fs::remove_all(root);
}

TEST(DeepLinks, RegistrationWaitsForTheLaunchToShowThenForThePageToDraw) {
  using std::chrono::milliseconds;
  struct Case {
    int shown_after_polls;  // -1: the launch never shows a window
    milliseconds expected_wait;
  };
  // With 3, the first three polls say no and each costs one poll interval, the fourth says yes,
  // and the settle time follows. With -1 the sleeps add up to exactly the deadline, with no settle
  // time on top.
  const Case cases[] = {
      {0, kLaunchShownSettle},
      {3, 3 * kLaunchShownPoll + kLaunchShownSettle},
      {-1, kLaunchShownDeadline},
  };
  for (const auto& c : cases) {
    int polls = 0;
    milliseconds slept{0};
    // The counter is compared before it grows, so a value of 0 is shown at the first poll. The
    // sleep only adds up durations, so the test takes no real time.
    wait_for_launch_shown([&] { return c.shown_after_polls >= 0 && polls++ >= c.shown_after_polls; },
                          [&](milliseconds d) { slept += d; });
    EXPECT_EQ(slept, c.expected_wait) << c.shown_after_polls;
  }
}

}  // namespace
}  // namespace nivora::platform
