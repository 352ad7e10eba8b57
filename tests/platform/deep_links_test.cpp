// Deep-link registration: the desktop entry's text and the scheme default set through xdg-mime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "src/platform/deep_links.hpp"

namespace nivora::platform {
namespace {

namespace fs = std::filesystem;

TEST(DeepLinks, EntryQuotesTheExecutable) {
  const auto entry = url_handler_desktop_entry("NIVORA", "/opt/my apps/ni\"vo$ra%1", {"nivora"});
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/ni\\\"vo\\$ra%%1\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/nivora;\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true"), std::string::npos);
}

TEST(DeepLinks, RegistersOnceAndSetsTheDefaultHandler) {
  const fs::path root = fs::temp_directory_path() / ("nivora-links-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);

  auto first = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  auto second = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);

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
  std::ofstream(root / "data/applications/nivora-url-handler.desktop")
      << url_handler_desktop_entry("NIVORA", "/usr/bin/nivora", {"nivora"});

  auto registered = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(registered.has_value()) << registered.error();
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
  const Case cases[] = {
      {0, kLaunchShownSettle},
      {3, 3 * kLaunchShownPoll + kLaunchShownSettle},
      {-1, kLaunchShownDeadline},
  };
  for (const auto& c : cases) {
    int polls = 0;
    milliseconds slept{0};
    wait_for_launch_shown([&] { return c.shown_after_polls >= 0 && polls++ >= c.shown_after_polls; },
                          [&](milliseconds d) { slept += d; });
    EXPECT_EQ(slept, c.expected_wait) << c.shown_after_polls;
  }
}

}  // namespace
}  // namespace nivora::platform
