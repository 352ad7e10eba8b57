// The desktop shell on the fake shell: panel, launch splash, menu, hand-over, exits and the tray.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "src/desktop/desktop.hpp"
#include "src/desktop/notifications.hpp"
#include "src/platform/fake/fake_screen.hpp"
#include "src/platform/fake/fake_tray.hpp"
#include "src/setup/main_window_close.hpp"
#include "tests/core_services/app_fixture.hpp"

namespace nivora::desktop {
namespace {

using platform::FakeShell;

class DesktopTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    DesktopServices services;
    services.prefs = std::make_shared<PanelPrefsStore>(root / "config" / "panel.json");
    services.tray = tray;
    services.screen = screen;
    // Time passes only when something sleeps: animations end after their few steps.
    services.timing = DesktopTiming{[this](std::chrono::milliseconds d) {
                                      clock_ms += static_cast<double>(d.count());
                                      ++sleeps;
                                      if (std::this_thread::get_id() == test_thread && on_test_thread_sleep) {
                                        std::exchange(on_test_thread_sleep, nullptr)();
                                      }
                                      // Threads that poll (the menu's click watcher) still give way.
                                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                                    },
                                    [this] { return clock_ms.load(); }};
    services.flags = &flags;
    services.panel_prepare_delay = panel_prepare_delay;
    desktop = register_desktop(*app, std::move(services));
    core_services::install_main_window_close(*app);
  }

  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> labels;
    for (const auto& e : shell.events()) {
      if (e.name == name) labels.push_back(e.label.value_or("*"));
    }
    return labels;
  }

  std::vector<std::string> exit_reasons() {
    std::vector<std::string> reasons;
    std::ifstream in(*tools::data_path("logs") / "lifecycle.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = Json::parse(line);
      if (record["event"] == "exit_intent") reasons.push_back(record["reason"]);
    }
    return reasons;
  }

  std::shared_ptr<platform::FakeTray> tray = std::make_shared<platform::FakeTray>();
  std::shared_ptr<platform::FakeScreen> screen = std::make_shared<platform::FakeScreen>();
  std::atomic<double> clock_ms{0};
  std::atomic<int> sleeps{0};
  // Runs once, inside the next sleep of the test's own thread.
  std::function<void()> on_test_thread_sleep;
  std::thread::id test_thread = std::this_thread::get_id();

  // Returns once the threads that poll have looked again at least once after this call: two more
  // sleeps, whatever the machine's load.
  void let_pollers_look() {
    const int target = sleeps.load() + 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sleeps.load() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Waits up to 10 s for what a background thread does.
  template <class Condition>
  static bool wait_for(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }
  core_services::LaunchFlags flags;
  std::optional<std::chrono::milliseconds> panel_prepare_delay;
  std::shared_ptr<Desktop> desktop;
};

// The desktop as the app registers it: the panel is built in the background once the main window shows.
class DesktopPreparedPanelTest : public DesktopTest {
 protected:
  DesktopPreparedPanelTest() { panel_prepare_delay = kPanelPrepareDelay; }
};

TEST_F(DesktopTest, FirstShowAfterTheLaunchPlacesThePanelAtItsHomeAndTellsTheMainWindow) {
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  ASSERT_EQ(shell.panels().size(), 1u);
  EXPECT_EQ(shell.panels()[0].url, "panel.html");
  EXPECT_EQ(shell.panels()[0].title, "НИВОРА");
  EXPECT_EQ(shell.window_visible("floating-panel"), true);
  EXPECT_EQ(events_named("panel://shown"), std::vector<std::string>{"main"});
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1608, 920, 300, 96}));
  // Shown again: no second window, the same place.
  ASSERT_TRUE(call("panel_show").has_value());
  EXPECT_EQ(shell.panels().size(), 1u);
  const auto rect = call("panel_probe_rect");
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(
      *rect,
      Json::parse(
          R"({"h":96.0,"monitor":{"height":1080.0,"width":1920.0,"x":0.0,"y":0.0},"scale":1.0,"w":300.0,"x":1608.0,"y":920.0})"));
}

TEST_F(DesktopTest, WhileTheLaunchIsPendingThePanelIsTheCentredSplashAndSettlesAfterTheDecision) {
  const auto probe = call("launch_probe");
  EXPECT_EQ(
      *probe,
      Json::parse(
          R"({"launch_decided":false,"main_visible":false,"panel_found":false,"panel_os_visible":null,"panel_visible":false})"));
  EXPECT_EQ(call("panel_probe_rect").error(), "окно панели не найдено");
  EXPECT_EQ(*call("panel_launch_state"), Json::parse(R"({"boot":true})"));
  ASSERT_TRUE(call("panel_show_boot").has_value());
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{824, 458, 272, 164}));
  EXPECT_TRUE(events_named("panel://shown").empty());
  // The page's decision "capsule" (`panel_boot_done`): the first resize moves the panel to its place,
  // later ones anchor.
  ASSERT_TRUE(flags.decide_launch());
  flags.set_panel_settle_due();
  ASSERT_TRUE(call("panel_resize", {{"width", 300}, {"height", 96}}).has_value());
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1608, 920, 300, 96}));
  ASSERT_TRUE(call("panel_resize", {{"width", 460}, {"height", 300}}).has_value());
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1448, 716, 460, 300}));
  // Transitional frames are dropped.
  ASSERT_TRUE(call("panel_resize", {{"width", 100}, {"height", 300}}).has_value());
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1448, 716, 460, 300}));
}

TEST_F(DesktopTest, ThePanelIsCutToThePartsItsPageDrawsOpaque) {
  ASSERT_TRUE(call("panel_show_boot").has_value());
  ASSERT_TRUE(flags.decide_launch());
  // A result card above the capsule with a gap between them (CSS pixels of the page, fractions rounded
  // outwards); a part of no size and a value that is not a rectangle are passed over.
  const Json parts = Json::parse(R"([{"x": 16, "y": 10, "width": 432, "height": 180.4},
                                     {"x": 16.5, "y": 202, "width": 268, "height": 48},
                                     {"x": 0, "y": 0, "width": 0, "height": 10}, 7])");
  ASSERT_TRUE(call("panel_resize", {{"width", 464}, {"height", 276}, {"opaque", parts}}).has_value());
  EXPECT_EQ(shell.uncomposited_shape("floating-panel"),
            (std::vector<platform::ShapeRect>{{16, 10, 432, 181}, {16, 202, 269, 48}}));
  // A transitional frame leaves the shape as it was; a page that names no parts keeps the inset body.
  ASSERT_TRUE(call("panel_resize", {{"width", 100},
                                    {"height", 40},
                                    {"opaque", Json::parse(R"([{"x": 0, "y": 0, "width": 90, "height": 30}])")}})
                  .has_value());
  ASSERT_TRUE(call("panel_resize", {{"width", 464}, {"height", 276}}).has_value());
  EXPECT_EQ(shell.uncomposited_shape("floating-panel").size(), 2U);
}

TEST_F(DesktopTest, AfterTheStartUpCardThePanelAppearsAtItsHomeNotInTheMiddle) {
  ASSERT_TRUE(call("panel_show_boot").has_value());
  ASSERT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{824, 458, 272, 164}));
  // The launch ends on the main window: the card goes; the hand-over later shows the panel again.
  shell.post_to_ui([&] { (void)core_services::show_main_window(shell, flags); });
  ASSERT_TRUE(call("panel_hide").has_value());
  ASSERT_EQ(shell.window_visible("floating-panel"), false);
  ASSERT_TRUE(call("panel_show").has_value());
  EXPECT_EQ(shell.frame_at_last_show("floating-panel"), (platform::WindowFrame{1636, 852, 272, 164}));
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1636, 852, 272, 164}));
  EXPECT_EQ(events_named("panel://shown"), std::vector<std::string>{"main"});
}

TEST_F(DesktopTest, TheSplashStaysHiddenOnceTheMainWindowWasShown) {
  shell.post_to_ui([&] { (void)core_services::show_main_window(shell, flags); });
  ASSERT_TRUE(call("panel_show_boot").has_value());
  EXPECT_TRUE(shell.panels().empty());
  EXPECT_EQ(*call("panel_launch_state"), Json::parse(R"({"boot":false})"));
}

TEST_F(DesktopPreparedPanelTest, OnceTheMainWindowShowsThePanelIsBuiltHiddenAtHomeAndTheHandOverOnlyShowsIt) {
  shell.post_to_ui([&] { (void)core_services::show_main_window(shell, flags); });
  ASSERT_TRUE(wait_for([&] {
    return shell.window_frame("floating-panel") == platform::WindowFrame{1608, 920, 300, 96};
  }));
  EXPECT_GE(clock_ms.load(), static_cast<double>(kPanelPrepareDelay.count()));
  EXPECT_EQ(shell.panels().size(), 1u);
  EXPECT_EQ(shell.window_visible("floating-panel"), false);
  EXPECT_TRUE(events_named("panel://shown").empty());
  // The main window shown again builds nothing more; the hand-over shows the window that is there.
  shell.post_to_ui([&] { (void)core_services::show_main_window(shell, flags); });
  shell.request_close("main");
  ASSERT_TRUE(call("panel_show").has_value());
  EXPECT_EQ(shell.panels().size(), 1u);
  EXPECT_EQ(shell.window_visible("floating-panel"), true);
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1608, 920, 300, 96}));
  EXPECT_EQ(events_named("panel://shown"), std::vector<std::string>{"main"});
}

TEST_F(DesktopTest, ADragEndSnapsSavesThePlaceAndAShowPutsThePanelBackThere) {
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  shell.set_frame("floating-panel", {22, 300, 300, 96});
  ASSERT_TRUE(call("panel_drag_done").has_value());
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{12, 300, 300, 96}));
  const auto prefs = *call("panel_get_prefs");
  EXPECT_DOUBLE_EQ(prefs["positions"]["screen:1920x1080"]["x"].get<double>(), 12.0 / 1920);
  shell.set_frame("floating-panel", {900, 900, 300, 96});
  ASSERT_TRUE(call("panel_show").has_value());
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{12, 300, 300, 96}));
}

TEST_F(DesktopTest, WithoutMonitorsGeometryCommandsFailAndShowStillShows) {
  flags.clear_launch_pending();
  shell.set_monitor(std::nullopt);
  ASSERT_TRUE(call("panel_show").has_value());
  EXPECT_EQ(shell.window_visible("floating-panel"), true);
  EXPECT_EQ(call("panel_drag_done").error(), "нет мониторов");
  EXPECT_EQ(call("panel_resize", {{"width", 300}, {"height", 96}}).error(), "нет мониторов");
}

TEST_F(DesktopTest, TheMenuOpensByGenerationPlacesOnTheCurrentOneAndCloses) {
  EXPECT_EQ(call("panel_menu_open", {{"state", Json::object()}}).error(), "окно панели не найдено");
  EXPECT_EQ(*call("panel_menu_probe"), Json::parse(R"({"found":false,"visible":false})"));
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  shell.set_frame("floating-panel", {1608, 880, 300, 96});
  const Json state{{"micMuted", false}, {"showInCapture", true}};
  EXPECT_EQ(*call("panel_menu_open", {{"state", state}}), Json::parse(R"({"above":true,"pinRight":true})"));
  EXPECT_EQ(shell.panels().back().url, "panel-menu.html");
  const auto pulled = *call("panel_menu_pull");
  EXPECT_EQ(pulled, (Json{{"above", true}, {"generation", 1}, {"pinRight", true}, {"state", state}}));
  // Too small, or of another generation: nothing happens.
  const auto small = call("panel_menu_resize", {{"width", 59}, {"height", 300}, {"generation", 1u}});
  ASSERT_TRUE(small.has_value()) << small.error();
  ASSERT_TRUE(call("panel_menu_resize", {{"width", 280}, {"height", 300}, {"generation", 7u}}).has_value());
  EXPECT_EQ(shell.window_visible("panel-menu"), false);
  ASSERT_TRUE(call("panel_menu_resize", {{"width", 280}, {"height", 300}, {"generation", 1u}}).has_value());
  EXPECT_EQ(shell.window_visible("panel-menu"), true);
  EXPECT_EQ(shell.window_frame("panel-menu"), (platform::WindowFrame{1628, 590, 280, 300}));
  const auto probe = *call("panel_menu_probe");
  EXPECT_EQ(probe["open"], true);
  EXPECT_EQ(probe["inset"], Json::parse("[16,10,16,8]"));
  // A second opening replaces the first and reaches the existing window by event.
  EXPECT_TRUE(call("panel_menu_open", {{"state", state}}).has_value());
  EXPECT_EQ((*call("panel_menu_pull"))["generation"], 2);
  EXPECT_EQ(events_named("panel-menu://state"), std::vector<std::string>{"panel-menu"});
  // Showing the main window closes the menu and tells the panel.
  shell.post_to_ui([&] { (void)core_services::show_main_window(shell, flags); });
  EXPECT_EQ(*call("panel_menu_pull"), Json());
  EXPECT_EQ(events_named("panel-menu://closed"), std::vector<std::string>{"floating-panel"});
  EXPECT_EQ(shell.window_visible("floating-panel"), false);
}

// The panel changes size while its menu is open (a tip going away, a task starting): the menu keeps
// its side and its pin and stays 8 px from the panel's new body, also when its first size report
// comes only after the panel changed.
TEST_F(DesktopTest, AnOpenMenuIsPlacedAgainWhenThePanelChangesSize) {
  struct Case {
    const char* what;
    platform::WindowFrame panel;  // the panel's frame when the menu opens
    Json resize;                  // the panel page's new size
    bool menu_reported_before;    // the menu was on screen before the panel changed
    platform::WindowFrame menu_before;
    platform::WindowFrame menu_after;
  };
  const Case cases[] = {
      {"lower right, shrinks to the capsule (the menu above comes down)",
       {1448, 716, 460, 300},
       {{"width", 300}, {"height", 96}},
       true,
       {1628, 426, 280, 300},
       {1628, 630, 280, 300}},
      {"upper left, grows (the menu below goes down)",
       {12, 12, 300, 96},
       {{"width", 460}, {"height", 300}},
       true,
       {12, 82, 280, 300},
       {12, 286, 280, 300}},
      {"lower right, shrinks before the menu's first report",
       {1448, 716, 460, 300},
       {{"width", 300}, {"height", 96}},
       false,
       {},
       {1628, 630, 280, 300}},
  };
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(call("panel_menu_close").has_value());
    // The close hides the menu window a moment later; that must not fall on this case's menu.
    ASSERT_TRUE(wait_for([&] { return shell.window_visible("panel-menu") != true; }));
    ASSERT_TRUE(call("panel_show").has_value());  // forgets the anchor of the case before
    shell.set_frame("floating-panel", c.panel);
    const auto placement = *call("panel_menu_open", {{"state", Json::object()}});
    const std::uint64_t generation = (*call("panel_menu_pull"))["generation"];
    const Json report{{"width", 280}, {"height", 300}, {"generation", generation}};
    if (c.menu_reported_before) {
      ASSERT_TRUE(call("panel_menu_resize", report).has_value());
      EXPECT_EQ(shell.window_frame("panel-menu"), c.menu_before);
    }
    ASSERT_TRUE(call("panel_resize", c.resize).has_value());
    if (!c.menu_reported_before) {
      ASSERT_TRUE(call("panel_menu_resize", report).has_value());
    }
    EXPECT_EQ(shell.window_frame("panel-menu"), c.menu_after);
    EXPECT_EQ(shell.window_visible("panel-menu"), true);
    const auto pulled = *call("panel_menu_pull");
    EXPECT_EQ(pulled["above"], placement["above"]);
    EXPECT_EQ(pulled["pinRight"], placement["pinRight"]);
    EXPECT_EQ(pulled["generation"], generation);
  }
  // A closed menu stays where it was when the panel changes again.
  ASSERT_TRUE(call("panel_menu_close").has_value());
  ASSERT_TRUE(call("panel_resize", {{"width", 460}, {"height", 300}}).has_value());
  EXPECT_EQ(shell.window_frame("panel-menu"), cases[2].menu_after);
}

TEST_F(DesktopTest, ANewerFrameRequestForAWindowWinsOverAnOlderOneStillChecking) {
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  // The older request waits for the window manager when the newer one comes and settles.
  on_test_thread_sleep = [&] { desktop->set_panel_frame("floating-panel", 1.0, Rect{1268, 598, 320, 264}); };
  desktop->set_panel_frame("floating-panel", 1.0, Rect{1268, 584, 320, 278});
  EXPECT_EQ(shell.window_frame("floating-panel"), (platform::WindowFrame{1268, 598, 320, 264}));
}

TEST_F(DesktopTest, AFreshPressOutsideBothWindowsClosesTheMenuAndOneInsideDoesNot) {
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  // The button is held when the menu opens: no press until it is released.
  screen->set_button_down(true);
  screen->set_pointer(platform::PixelPoint{5, 5});
  ASSERT_TRUE(call("panel_menu_open", {{"state", Json::object()}}).has_value());
  let_pollers_look();
  EXPECT_FALSE(call("panel_menu_pull")->is_null());
  // Released, then pressed inside the panel (its transparent margin included): stays open.
  screen->set_button_down(false);
  let_pollers_look();
  screen->set_pointer(platform::PixelPoint{1610, 922});
  screen->set_button_down(true);
  let_pollers_look();
  EXPECT_FALSE(call("panel_menu_pull")->is_null());
  screen->set_button_down(false);
  let_pollers_look();
  screen->set_pointer(platform::PixelPoint{900, 300});
  screen->set_button_down(true);
  EXPECT_TRUE(wait_for([&] { return call("panel_menu_pull")->is_null(); }));
  EXPECT_TRUE(wait_for([&] { return !events_named("panel-menu://closed").empty(); }));
  EXPECT_EQ(events_named("panel-menu://closed"), std::vector<std::string>{"floating-panel"});
}

TEST_F(DesktopTest, ClosingTheMainWindowHandsOverAndQuittingRecordsTheIntent) {
  shell.show_window("main");
  shell.request_close("main");
  EXPECT_EQ(shell.window_visible("main"), false);
  EXPECT_EQ(events_named("main://hidden"), std::vector<std::string>{"main"});
  EXPECT_EQ(shell.quit_code(), std::nullopt);
  ASSERT_TRUE(call("panel_hide_main").has_value());
  EXPECT_EQ(events_named("main://hidden").size(), 2u);
  ASSERT_TRUE(call("panel_exit").has_value());
  EXPECT_EQ(shell.quit_code(), 0);
  EXPECT_EQ(exit_reasons(), std::vector<std::string>{"panel_menu"});
}

TEST_F(DesktopTest, ASecondLaunchPulsesTheCapsuleOnScreenElseBringsTheMainWindow) {
  flags.clear_launch_pending();
  ASSERT_TRUE(call("panel_show").has_value());
  app->on_second_instance({"nivora"});
  EXPECT_EQ(events_named("panel://attention"), std::vector<std::string>{"floating-panel"});
  EXPECT_EQ(shell.window_visible("main"), false);
  // With the panel gone, the next launch brings the main window instead, with no pulse.
  ASSERT_TRUE(call("panel_hide").has_value());
  app->on_second_instance({"nivora"});
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_EQ(events_named("panel://attention").size(), 1u);
}

TEST_F(DesktopTest, TheTrayFollowsTheLanguageOpensTheMainWindowAndQuits) {
  ASSERT_EQ(tray->id(), "nivora-tray");
  EXPECT_EQ(tray->tooltip(), "НИВОРА");
  ASSERT_EQ(tray->items().size(), 2u);
  EXPECT_EQ(tray->items()[0].id, "open-main");
  EXPECT_EQ(tray->items()[0].label, "Открыть задачи");
  EXPECT_EQ(tray->items()[1].label, "Выйти из НИВОРЫ");
  ASSERT_TRUE(call("set_ui_locale", {{"locale", "en"}}).has_value());
  EXPECT_EQ(tray->items()[1].label, "Quit NIVORA");
  EXPECT_EQ(tray->tooltip(), "NIVORA");
  const int built = tray->menus_built();
  ASSERT_TRUE(call("set_ui_locale", {{"locale", "en"}}).has_value());
  EXPECT_EQ(tray->menus_built(), built) << "the same language rebuilds nothing";
  ASSERT_TRUE(call("set_ui_locale", {{"locale", "ru"}}).has_value());
  tray->choose("unknown");
  tray->choose("open-main");
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_EQ(shell.quit_code(), std::nullopt);
  tray->choose("exit");
  EXPECT_EQ(shell.quit_code(), 0);
  EXPECT_EQ(exit_reasons(), std::vector<std::string>{"tray_menu"});
}

}  // namespace
}  // namespace nivora::desktop

namespace nivora::desktop {
namespace {

class FakeNotifier final : public platform::Notifier {
 public:
  bool available() override { return server; }
  std::expected<void, std::string> show(const std::string& title, const std::string& body,
                                        std::function<void()> on_click) override {
    shown.push_back(title + "|" + body);
    click = std::move(on_click);
    return {};
  }
  bool server = true;
  std::vector<std::string> shown;
  std::function<void()> click;
};

class NotificationsTest : public DesktopTest {};

TEST_F(NotificationsTest, GrantedWithAServerUnsupportedWithoutAndAClickOpensTheMainWindow) {
  auto notifier = std::make_shared<FakeNotifier>();
  register_notifications(*app, notifier);
  EXPECT_EQ(*call("notifications_permission"), "granted");
  notifier->server = false;
  EXPECT_EQ(*call("notifications_request"), "unsupported");
  notifier->server = true;
  const auto missing = call("notifications_show", {{"id", "chat-7"}, {"body", "b"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().get<std::string>().starts_with("invalid args `title`")) << missing.error();
  EXPECT_TRUE(notifier->shown.empty());
  ASSERT_TRUE(
      call("notifications_show", {{"id", "chat-7"}, {"title", "Готово"}, {"body", "Отчёт собран"}}).has_value());
  EXPECT_EQ(notifier->shown, std::vector<std::string>{"Готово|Отчёт собран"});
  notifier->click();
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_EQ(events_named("notification://activated"), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace nivora::desktop
