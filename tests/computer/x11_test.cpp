// The X11 screen, input and window list against a private Xvfb: RandR monitors, captures (parts off
// the screen black), the pointer, keys lent for typing given back exactly, windows without a manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/foreground_window.hpp"
#include "src/platform/input_injector.hpp"
#include "src/platform/screen.hpp"

namespace nivora::platform {
namespace {

// One private Xvfb for the suite, on a display it picks itself; DISPLAY points at it meanwhile.
class X11Test : public ::testing::Test {
 protected:
  // Starts the server once for all tests of the suite. The child writes the display number it
  // chose into a pipe, and the parent waits for it. When any step fails, `display_` stays empty
  // and each test skips itself in `SetUp`.
  static void SetUpTestSuite() {
    if (const char* display = std::getenv("DISPLAY")) saved_display_ = display;
    int ready[2];
    if (::pipe(ready) != 0) return;
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::close(ready[0]);
      // The descriptor number goes to the server as text. A plain `pipe` sets no close-on-exec
      // flag, so the write end stays open across the exec.
      const std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "800x600x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The number comes with its line feed in a second write: read both, or Xvfb fails on the second.
    std::string line;
    pollfd wait{ready[0], POLLIN, 0};
    // A failed fork leaves `xvfb_` negative and skips the loop. Otherwise each poll waits up to 20
    // seconds, and a timeout ends the loop without a complete line.
    while (xvfb_ > 0 && line.find('\n') == std::string::npos && ::poll(&wait, 1, 20'000) == 1) {
      char chunk[16];
      const ssize_t n = ::read(ready[0], chunk, sizeof chunk);
      // Zero means end of file: the child exited, for instance because Xvfb is not installed. This
      // is noticed only because the parent has closed its own copy of the write end.
      if (n <= 0) break;
      line.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    // Only a complete line counts: "5" with its line feed gives ":5".
    if (line.find('\n') != std::string::npos) display_ = ":" + line.substr(0, line.find('\n'));
  }
  // Stops and reaps the child even if it never reported a display, then puts DISPLAY back.
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    // An empty optional means the variable was not set before, so it is removed rather than set to
    // an empty string.
    if (saved_display_) {
      ::setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  void SetUp() override {
    if (display_.empty()) GTEST_SKIP() << "no Xvfb to test against";
    ::setenv("DISPLAY", display_.c_str(), 1);
    // A null name makes xcb read DISPLAY, which therefore has to be set first. Failure is not
    // reported as a null pointer but through the error check that follows.
    c_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  void TearDown() override {
    // Also runs after a skipped `SetUp`, when no connection was made. Disconnecting makes the
    // server destroy the windows this test created.
    if (c_ != nullptr) xcb_disconnect(c_);
  }

  // A round trip used as a barrier. The server handles the requests of one connection in order, so
  // once this reply arrives, all earlier ones have taken effect and other connections can see
  // them. The reply is allocated by xcb and must be freed.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  static inline pid_t xvfb_ = -1;
  static inline std::string display_;
  static inline std::optional<std::string> saved_display_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

TEST_F(X11Test, TheMonitorComesFromRandrAndTheDpiFromTheResourceDatabase) {
  auto screen = create_x11_screen();
  auto monitors = screen->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0], (Monitor{0, 0, 800, 600, true}));
  // With no resource database on the root window there is no value, not a default of 96.
  EXPECT_FALSE(screen->dpi().has_value());

  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                      resources.size(), resources.data());
  sync();
  // The same screen object now gives 144, so the property must be read at each call and not
  // remembered from the first.
  EXPECT_EQ(screen->dpi(), 144.0);
}

TEST_F(X11Test, CapturesReadTheScreenAndBlackenWhatLiesOffIt) {
  const xcb_window_t w = xcb_generate_id(c_);
  // xcb expects the values in the order of their mask bits, so the pixel comes before the redirect
  // flag.
  const std::uint32_t values[] = {0x2a7de1, 1};  // background pixel, override redirect
  // Covers 700 to 800 across and 500 to 600 down, which is the bottom right corner of the 800 by
  // 600 screen.
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 700, 500, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c_, w);
  // The screen object uses another connection; without this it could capture before the window is
  // mapped.
  sync();
  auto screen = create_x11_screen();
  auto pixels = screen->capture(780, 580, 40, 40);  // half of it lies right of and below the screen
  ASSERT_TRUE(pixels.has_value()) << pixels.error();
  ASSERT_EQ(pixels->size(), 40u * 40u * 4u);
  auto at = [&](int x, int y) {
    // Rows follow each other without padding, four bytes to a pixel: red, green, blue, alpha.
    const auto* p = pixels->data() + (y * 40 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Point 5, 5 is screen pixel 785, 585, inside the window; 0x2a, 0x7d and 0xe1 are 42, 125 and
  // 225. Moving 20 further right gives 805, and 20 further down gives 605, both past the edge.
  EXPECT_EQ(at(5, 5), (std::array<int, 4>{42, 125, 225, 255}));
  EXPECT_EQ(at(25, 5), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(at(5, 25), (std::array<int, 4>{0, 0, 0, 255}));
  // An area wholly off the screen still succeeds and is black; only an empty area is an error.
  EXPECT_EQ(screen->capture(900, 0, 10, 10)->at(0), 0);
  EXPECT_EQ(screen->capture(0, 0, 0, 10).error(), "Пустая область захвата");
}

TEST_F(X11Test, ThePointerMovesAndLentKeysAreGivenBackAsTheyWere) {
  auto input = create_x11_input();
  auto screen = create_x11_screen();
  ASSERT_TRUE(input->move_pointer(123, 45));
  // The pointer is read over a different connection, so the move must have reached the server
  // first.
  ASSERT_TRUE(input->sync());
  EXPECT_EQ(screen->pointer(), (PixelPoint{123, 45}));

  const auto spare = input->spare_keycodes();
  ASSERT_FALSE(spare.empty());
  // Fetches the whole keyboard table over the test's own connection, so it shows what the server
  // holds and not what the input object believes.
  auto mapping = [&] {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto* reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    // The symbols lie inside the reply, so they are copied out before it is freed.
    std::vector<xcb_keysym_t> symbols(
        xcb_get_keyboard_mapping_keysyms(reply),
        xcb_get_keyboard_mapping_keysyms(reply) + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return symbols;
  };
  const auto before = mapping();
  const std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>> lent[] = {{spare[0], {0x0100042f, 0x0100042f}}};
  ASSERT_TRUE(input->map_keys(lent));
  EXPECT_EQ(input->keycode_for(0x0100042f), spare[0]);
  EXPECT_NE(mapping(), before);
  ASSERT_TRUE(input->key(spare[0], true));
  ASSERT_TRUE(input->key(spare[0], false));
  ASSERT_TRUE(input->sync());
  const KeyCode codes[] = {spare[0]};
  ASSERT_TRUE(input->restore_keys(codes));
  EXPECT_EQ(mapping(), before);
  // Once the key is given back, its lent symbol can no longer be found on the keyboard.
  EXPECT_FALSE(input->keycode_for(0x0100042f).has_value());

  // Every spare key at once, across the keys between them, and back.
  std::vector<std::pair<KeyCode, std::pair<KeySymbol, KeySymbol>>> all;
  for (std::size_t i = 0; i < spare.size(); ++i) {
    // Each key gets a symbol of its own, so that the lookup below can lead back to exactly one
    // keycode.
    const KeySymbol symbol = 0x01000430 + static_cast<KeySymbol>(i);
    all.push_back({spare[i], {symbol, symbol}});
  }
  ASSERT_TRUE(input->map_keys(all));
  for (std::size_t i = 0; i < spare.size(); ++i) EXPECT_EQ(input->keycode_for(all[i].second.first), spare[i]);
  ASSERT_TRUE(input->restore_keys(spare));
  // Comparing the full table also proves that the keys between the spare ones kept their symbols.
  EXPECT_EQ(mapping(), before);
}

TEST_F(X11Test, WithoutAWindowManagerTheMappedWindowsAreListedAndLatin1TitlesRead) {
  const xcb_window_t w = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 20, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, 0, nullptr);
  const std::string title = "Caf\xe9";  // ICCCM STRING: Latin-1
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
  xcb_map_window(c_, w);
  sync();
  auto windows = create_x11_window_system();
  const auto listed = windows->top_windows();
  // Looked up by handle, since other windows may be in the list as well.
  auto it = std::ranges::find(listed, std::uint64_t{w}, &WindowInfo::handle);
  ASSERT_NE(it, listed.end());
  // The single byte 0xe9 has to be converted to the two-byte UTF-8 form of the same letter.
  EXPECT_EQ(it->title, "Caf\u00e9");
  // Equal to the creation values because the window is a direct child of the root, has no border
  // and was not reparented by a manager.
  EXPECT_EQ(it->bounds, (WindowFrame{10, 20, 300, 200}));
  EXPECT_EQ(it->app_name, kUnknownAppName);  // no _NET_WM_PID
  xcb_destroy_window(c_, w);
  sync();
}

}  // namespace
}  // namespace nivora::platform
