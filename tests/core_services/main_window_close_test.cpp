// Closing the main window quits the app through the exit path; other windows keep the shell's handling.
#include <gtest/gtest.h>

#include <fstream>

#include "src/setup/main_window_close.hpp"
#include "tests/core_services/app_fixture.hpp"

namespace nivora::core_services {
namespace {

// Sends close requests through the fake shell and checks what the handler installed in SetUp makes
// of them. For the main window it prevents the close, logs an exit intent and quits with code 0;
// the panel is just hidden. The page's own close command must end in the same result. The exit
// reasons are read back from the lifecycle log.
class MainWindowCloseTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shell.add_window("floating-panel", true);
    install_main_window_close(*app);
  }

  // Reads one JSON object per line. A log that can't be opened gives an empty list, the same as no
  // exit.
  static std::vector<std::string> exit_reasons() {
    std::vector<std::string> reasons;
    std::ifstream in(*tools::data_path("logs") / "lifecycle.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = Json::parse(line);
      if (record["event"] == "exit_intent") reasons.push_back(record["reason"]);
    }
    return reasons;
  }
};

TEST_F(MainWindowCloseTest, ClosingAnotherWindowHidesItAndQuitsNothing) {
  shell.request_close("floating-panel");
  EXPECT_EQ(shell.window_visible("floating-panel"), false);
  EXPECT_EQ(shell.quit_code(), std::nullopt);
  EXPECT_TRUE(exit_reasons().empty());
}

TEST_F(MainWindowCloseTest, TheWindowsCloseButtonQuitsWithTheExitIntent) {
  // Shown first, so that a window still visible at the end proves the close was prevented.
  shell.show_window("main");
  shell.request_close("main");
  EXPECT_EQ(shell.quit_code(), 0);
  EXPECT_EQ(exit_reasons(), std::vector<std::string>{"main_window_closed"});
  EXPECT_EQ(shell.window_visible("main"), true) << "the close itself is prevented; the exit takes the window";
}

TEST_F(MainWindowCloseTest, ThePagesCloseControlIsTheSameCloseRequest) {
  ASSERT_TRUE(call("window.close").has_value());
  EXPECT_EQ(shell.quit_code(), 0);
  EXPECT_EQ(exit_reasons(), std::vector<std::string>{"main_window_closed"});
}

}  // namespace
}  // namespace nivora::core_services
