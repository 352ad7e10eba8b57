// The foreground tracker driven tick by tick over a fake window system, and the X11 source on Xvfb.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "src/context/context_tracker.hpp"
#include "src/platform/fake/fake_window_system.hpp"

namespace nivora::context {
namespace {

using platform::WindowInfo;
// Drives the foreground tracker by hand: each step runs one tick over a fake window system and
// collects the windows it announces. The tracker remembers the last window of another program,
// ignores windows with this process id, and now and then checks whether the remembered one still
// exists. A context snapshot reads that memory and refreshes the open state for itself. The last
// part reads a real X server, where the test sets the properties a window manager would provide.
constexpr std::uint32_t kOwnPid = 4242;

// The default pid of 77 differs from `kOwnPid`, so a window counts as another program unless a
// test says otherwise.
WindowInfo window(std::uint32_t id, std::string app, std::optional<std::string> title, std::uint32_t pid = 77) {
  WindowInfo info;
  info.handle = id;
  info.window_id = id;
  info.process_id = pid;
  info.app_name = std::move(app);
  info.title = std::move(title);
  info.bounds = {0, 0, 800, 600};
  return info;
}

class Tracking : public ::testing::Test {
 protected:
  // The counter is raised before the tick, so the first tick sees 1. The tracker spaces its check
  // for closed windows by this number, which is why tests run several steps before expecting one.
  void step() {
    ++counter;
    tracker.tick(counter, windows, kOwnPid, [this](const ForegroundWindow& w) { events.push_back(w); });
  }
  ContextTracker tracker;
  platform::FakeWindowSystem windows;
  std::vector<ForegroundWindow> events;
  std::uint8_t counter = 0;
};

TEST_F(Tracking, NothingRememberedBeforeAnotherProgramWasInFront) {
  windows.set_foreground(window(1, "nivora", "НИВОРА", kOwnPid));
  // Eight ticks cover the periodic check too, which must stay quiet when nothing is remembered.
  for (int i = 0; i < 8; ++i) step();
  EXPECT_FALSE(tracker.current());
  EXPECT_TRUE(events.empty());
  auto snapshot = capture_context_snapshot(tracker, &windows, "submit", std::chrono::system_clock::now());
  EXPECT_TRUE(snapshot["foreground"].is_null());
  EXPECT_EQ(snapshot["platform"], "linux");
}

TEST_F(Tracking, RemembersTheEditorAcrossOwnWindowsAndAnnouncesTitleChanges) {
  windows.set_foreground(window(10, "gedit", "notes.txt"));
  step();
  windows.set_foreground(window(1, "nivora", "НИВОРА", kOwnPid));
  step();
  step();
  // Only the first step announced anything: the two ticks with the own window in front neither
  // replace the editor nor raise an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(tracker.current()->app_name, "gedit");
  // Same id, new title. The title alone is enough for a second event.
  windows.set_foreground(window(10, "gedit", "todo.txt"));
  step();
  step();  // the same window again: no event
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].window_title, "todo.txt");
}

TEST_F(Tracking, WebViewHostsAndBlankNamesAreNeverRemembered) {
  // The host name is compared without regard to case, and a name of spaces counts as blank.
  for (const char* name : {"MSEDGEWEBVIEW2", "msedgewebview2", "  "}) {
    windows.set_foreground(window(5, name, "x"));
    step();
  }
  EXPECT_FALSE(tracker.current());
}

TEST_F(Tracking, AClosedWindowIsMarkedOnceWithinFourTicks) {
  windows.set_foreground(window(10, "gedit", std::nullopt));
  step();
  // With the own window in front the editor stays remembered, so its closing has to be found by
  // the periodic check.
  windows.set_foreground(window(1, "nivora", "НИВОРА", kOwnPid));
  windows.close_window(10);
  // The counter runs from 2 to 5 here. Any four ticks in a row include one on which the check is
  // due.
  for (int i = 0; i < 4; ++i) step();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].still_open);
  for (int i = 0; i < 8; ++i) step();
  // Two more rounds of the check add nothing, because a window already marked as closed is not
  // announced again.
  EXPECT_EQ(events.size(), 2u);
  // A missing title leaves its key out of the JSON instead of writing null.
  EXPECT_EQ(foreground_json(events[1]).dump(), R"({"appName":"gedit","windowId":10,"stillOpen":false})");
}

TEST_F(Tracking, AWindowClosedWhileAnotherProgramIsInFrontIsReplaced) {
  windows.set_foreground(window(10, "gedit", "a"));
  step();
  windows.close_window(10);
  windows.set_foreground(window(11, "firefox", "b"));
  for (int i = 0; i < 8; ++i) step();
  // The first tick replaces the closed window with the new one, so the second event is the browser
  // and no closing event for the editor appears.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].app_name, "firefox");
  EXPECT_TRUE(events[1].still_open);
  EXPECT_EQ(windows.listings(), 0);  // the check never runs on ticks that remembered a window
}

TEST_F(Tracking, SnapshotRefreshesStillOpenAndNormalisesTheTrigger) {
  windows.set_foreground(window(10, "gedit", "a"));
  step();
  // With nothing in front the remembered window stays, and only the snapshot's own look at the
  // system can tell that it is gone.
  windows.set_foreground(std::nullopt);
  windows.close_window(10);
  // 7045 ms are 7 seconds and 45 ms, so the time must come out as 09:03:07.045 with the
  // milliseconds padded to three digits.
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(9) +
                  std::chrono::minutes(3) + std::chrono::milliseconds(7045);
  // "voice" is not a known trigger and is turned into "submit", as is the empty string further
  // down, while "wake_word" passes through.
  auto snapshot = capture_context_snapshot(tracker, &windows, "voice", at);
  EXPECT_EQ(
      snapshot.dump(),
      R"({"capturedAt":"2024-05-01T09:03:07.045Z","trigger":"submit","platform":"linux",)"
      R"("foreground":{"appName":"gedit","windowTitle":"a","windowId":10,"stillOpen":false},"omittedByUser":false})");
  EXPECT_TRUE(tracker.current()->still_open);  // the tracker catches up on its own
  EXPECT_EQ(capture_context_snapshot(tracker, &windows, "wake_word", at)["trigger"], "wake_word");
  EXPECT_EQ(capture_context_snapshot(tracker, &windows, "", at)["trigger"], "submit");
  // A time before 1970 is held at the epoch and does not produce a negative date.
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point{} - std::chrono::hours(5)), "1970-01-01T00:00:00.000Z");
}

// An X server for the test: the session's own, or a private Xvfb on a display it picks itself.
class XServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a session server `xvfb_` stays -1, and `TearDown` then leaves both the process and
    // DISPLAY alone.
    if (std::getenv("DISPLAY") != nullptr) return;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    xvfb_ = ::fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      ::close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The number and its line feed may come in two writes: read both, or Xvfb fails on the second.
    pollfd wait{ready[0], POLLIN, 0};
    std::string line;
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 20'000) == 1) {
      char chunk[16];
      const ssize_t n = ::read(ready[0], chunk, sizeof chunk);
      // End of file or an error: the child is gone, for instance because the exec failed. The line
      // stays incomplete and the test is skipped below.
      if (n <= 0) break;
      line.append(chunk, static_cast<std::size_t>(n));
    }
    if (line.find('\n') != std::string::npos) ::setenv("DISPLAY", (":" + line.substr(0, line.find('\n'))).c_str(), 1);
    ::close(ready[0]);
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (Xvfb) to test against";
  }
  void TearDown() override {
    // Runs after a skip as well, so a child that never reported a display is still reaped. DISPLAY
    // was unset before this fixture started a server, hence it is removed.
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
      ::unsetenv("DISPLAY");
    }
  }
  pid_t xvfb_ = -1;
};

// The X11 source against a real X server: a window of ours made active the way a window manager would.
TEST_F(XServer, DescribesTheActiveWindowFromEwmh) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 20, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  // Zero for the second argument lets the server create a missing name, which is needed on a fresh
  // server where no window manager has registered these atoms.
  auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  };
  const std::string title = "Отчёт — редактор";
  // The length is in bytes for format 8, so `size()` is right even though the Cyrillic letters
  // take two bytes each.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                      title.data());
  // The window names this very process as its owner, which lets the test know in advance what
  // program name to expect.
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, w);
  // Without a window manager nobody fills these root properties, so the test writes both: which
  // window is active and which windows exist.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, 1, &w);
  // Waits until the server has handled everything above; the window system under test reads over
  // its own connection.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto system = platform::create_x11_window_system();
  auto front = system->foreground_window();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->window_id, w);
  EXPECT_EQ(front->process_id, pid);
  EXPECT_EQ(front->title, title);
  // Derived from the process id, so this is the name of the test program itself and changes when
  // the test target is renamed.
  EXPECT_EQ(front->app_name, "nivora_context_tests");
  EXPECT_EQ(front->bounds.width, 300u);
  bool listed = false;
  for (const auto& info : system->top_windows()) listed = listed || info.window_id == w;
  EXPECT_TRUE(listed);

  // The client list on the root still names this window afterwards. Only the active window is
  // reset, which leaves a stale entry for the listing to cope with.
  xcb_destroy_window(c, w);
  const xcb_window_t none = XCB_WINDOW_NONE;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &none);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_FALSE(system->foreground_window());
  EXPECT_TRUE(system->top_windows().empty());  // the listed window is gone: left out, no error
  xcb_disconnect(c);
}

}  // namespace
}  // namespace nivora::context
