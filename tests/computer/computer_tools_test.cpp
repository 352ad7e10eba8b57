// The thirteen computer tools: argument rules, replies and messages, on the fakes.
#include <cstdlib>
#include <filesystem>

#include "src/computer/computer_tools.hpp"
#include "src/computer/session.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using Json = nlohmann::json;
using testing::ComputerTest;
using testing::make_window;

// Drives the computer tools by name through a single entry point and checks both the JSON reply
// and what reached the fake devices. Each test gets new fakes, so the input log starts empty, but
// it grows over the calls within a test and is cleared where one call must be seen alone. Failures
// are compared by exact text and by kind. The session check at the end needs no fakes, as it works
// on plain values.
class ToolsTest : public ComputerTest {
 protected:
  std::expected<ComputerOutcome, base::Failure> run(std::string_view name, Json args = Json::object()) {
    return computer_tool(services, name, args);
  }
};

TEST_F(ToolsTest, TheThirteenNames) {
  for (const char* name : {"mouse_move", "mouse_click", "mouse_double_click", "mouse_drag", "mouse_scroll",
                           "keyboard_type", "keyboard_press", "keyboard_hotkey", "list_windows", "focus_window",
                           "get_active_window", "get_screen_size", "take_screenshot"}) {
    EXPECT_TRUE(is_computer_tool(name)) << name;
  }
  // Names match by exact case, and a tool outside the thirteen is not claimed.
  EXPECT_FALSE(is_computer_tool("Mouse_move"));
  EXPECT_FALSE(is_computer_tool("ui_tree"));
  EXPECT_EQ(run("mouse_jump").error(), "Неизвестный computer tool: mouse_jump");
}

TEST_F(ToolsTest, ArgumentErrorsNameTheFirstArgumentAtFault) {
  // Some rows show less obvious rules. "Left" fails because button names are case-sensitive. A
  // list holding only a blank key counts as empty. A window_id given as text is passed over as if
  // absent, so the complaint is about app. The window search echoes its text in lower case,
  // Cyrillic included.
  const struct {
    const char* tool;
    Json args;
    std::string error;
  } cases[] = {
      {"mouse_move", Json{{"y", 1}}, "Нужен числовой аргумент x, пришло: ничего"},
      {"mouse_click", Json{{"x", 1}, {"y", 1}, {"button", "Left"}},
       "Неизвестная кнопка мыши: Left. Допустимы left, right, middle"},
      {"mouse_drag", Json{{"from_x", 1}, {"from_y", 1}, {"to_y", 1}}, "Нужен числовой аргумент to_x, пришло: ничего"},
      {"mouse_scroll", Json{{"direction", "Down"}},
       "Неизвестное направление прокрутки: Down. Допустимы up, down, left, right"},
      {"keyboard_type", Json{{"text", "   "}}, "Нужен строковый аргумент text, пришло: пустая строка"},
      {"keyboard_hotkey", Json{{"keys", "ctrl+c"}}, R"(Нужен массив keys, например ["cmd", "c"])"},
      {"keyboard_hotkey", Json{{"keys", Json::array()}}, "Массив keys пуст"},
      {"keyboard_hotkey", Json{{"keys", {" "}}}, "Массив keys пуст"},
      {"focus_window", Json{{"window_id", "5"}}, "Нужен строковый аргумент app, пришло: ничего"},
      {"focus_window", Json{{"app", "НЕТ ТАКОГО"}}, "Не найдено окно, подходящее под «нет такого»"},
  };
  for (const auto& c : cases) {
    const auto failed = run(c.tool, c.args);
    ASSERT_FALSE(failed) << c.tool << " " << c.args;
    EXPECT_EQ(failed.error(), c.error) << c.tool << " " << c.args;
    // The kind the reply's code comes from: a window that is not there, else the arguments at fault.
    const auto kind =
        c.error.starts_with("Не найдено окно") ? base::FailureKind::not_found : base::FailureKind::arguments;
    EXPECT_EQ(failed.error().kind(), kind) << c.tool << " " << c.args;
  }
  // None of the rejected calls sent an event, so the arguments are checked before any input
  // happens.
  EXPECT_TRUE(input.log().empty());
}

TEST_F(ToolsTest, ClicksEchoTheButtonAndTheCount) {
  // A button that is not a string falls back to left, unlike an unknown string, which is an error.
  auto click = run("mouse_click", Json{{"x", 100}, {"y", 50}, {"button", 1}});
  ASSERT_TRUE(click.has_value()) << click.error();
  EXPECT_EQ(click->reply["button"], "left");
  EXPECT_EQ(click->reply["clicks"], 1);
  EXPECT_EQ(click->reply["clicked"], (Json{{"x", 100.0}, {"y", 50.0}}));
  // The comparison above cannot tell 100 from 100.0, since nlohmann compares numbers by value, so
  // the type is checked separately.
  EXPECT_TRUE(click->reply["clicked"]["x"].is_number_float());
  auto twice = run("mouse_double_click", Json{{"x", 1}, {"y", 1}, {"button", "right"}});
  EXPECT_EQ(twice->reply["clicks"], 2);
  EXPECT_EQ(twice->reply["button"], "right");
}

TEST_F(ToolsTest, ScrollDefaultsAndDirections) {
  auto plain = run("mouse_scroll");
  ASSERT_TRUE(plain.has_value());
  // The defaults are down and 5. Down is negative in dy, as right is in dx below.
  EXPECT_EQ(plain->reply["scrolled"], (Json{{"dx", 0.0}, {"dy", -5.0}}));
  const auto log = input.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "wheel down"), 5);
  // Without a position the pointer stays where it is.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("move"); }), 0);
  input.clear_log();
  // An x without a y is no position, so again there is no move, only two wheel steps and the
  // closing sync.
  auto only_x = run("mouse_scroll", Json{{"x", 10}, {"direction", "right"}, {"amount", 2}});
  EXPECT_EQ(only_x->reply["scrolled"], (Json{{"dx", -2.0}, {"dy", 0.0}}));
  EXPECT_EQ(input.log(), (std::vector<std::string>{"wheel right", "wheel right", "sync"}));
  input.clear_log();
  // Zero is a valid amount: the reply still has its observation, but nothing is sent, not even a
  // sync.
  auto none = run("mouse_scroll", Json{{"amount", 0}});
  EXPECT_TRUE(none->reply.contains("observation"));
  EXPECT_TRUE(input.log().empty());
}

TEST_F(ToolsTest, TypingCountsCharactersAndPressesEnterOnlyWhenAskedWithTrue) {
  auto word = run("keyboard_type", Json{{"text", "Привет"}});
  ASSERT_TRUE(word.has_value());
  // Six characters, although the word takes twelve bytes in UTF-8.
  EXPECT_EQ(word->reply["typed_chars"], 6);
  // Text made only of blanks is refused, but blanks around other text are typed and counted, hence
  // 3. The string "yes" is not true, so Enter is not pressed and no error is raised.
  auto padded = run("keyboard_type", Json{{"text", " a "}, {"press_enter", "yes"}});
  EXPECT_EQ(padded->reply["typed_chars"], 3);
  EXPECT_EQ(padded->reply["pressed_enter"], false);
  // Cleared so that the key press found below can only come from the next call.
  input.clear_log();
  auto entered = run("keyboard_type", Json{{"text", "a"}, {"press_enter", true}});
  EXPECT_EQ(entered->reply["pressed_enter"], true);
  const auto log = input.log();
  EXPECT_NE(std::ranges::find(log, "press 36"), log.end());
}

TEST_F(ToolsTest, KeyPressesAndHotkeysNormaliseTheirNames) {
  windows.set_foreground(make_window(3, "gedit", "Документ", {0, 0, 10, 10}));
  // The key and the modifiers are trimmed and put in lower case. The number 3 is dropped as it is
  // not a string, while the empty string stays in the list.
  auto press = run("keyboard_press", Json{{"key", "  Enter "}, {"modifiers", {" Shift", 3, ""}}});
  ASSERT_TRUE(press.has_value()) << press.error();
  EXPECT_EQ(press->reply["pressed"], "enter");
  EXPECT_EQ(press->reply["modifiers"], (Json{"shift", ""}));
  EXPECT_FALSE(press->reply["observation"].contains("window_changed"));  // with modifiers: no snapshot
  // An empty modifiers list counts as none, so this press does compare the window before and
  // after.
  auto plain = run("keyboard_press", Json{{"key", "a"}, {"modifiers", Json::array()}});
  EXPECT_TRUE(plain->reply["observation"].contains("window_changed"));
  // The last key is the one pressed, and those before it become the modifiers.
  auto hotkey = run("keyboard_hotkey", Json{{"keys", {" Ctrl ", "C"}}});
  EXPECT_EQ(hotkey->reply["pressed"], "c");
  EXPECT_EQ(hotkey->reply["modifiers"], (Json{"ctrl"}));
  EXPECT_FALSE(hotkey->reply["observation"].contains("window_changed"));
}

TEST_F(ToolsTest, ListWindowsFiltersByDefault) {
  auto minimised = make_window(2, "gedit", "Свёрнутое");
  minimised.minimized = true;
  auto helper = make_window(3, "gimp", "Панель");
  helper.tool_window = true;
  // One window for each reason to be left out: 2 is minimised, 3 is a tool window, 4 is only 39
  // wide and 5 has no title. Only 1 passes the default filter.
  windows.set_windows({make_window(1, "Firefox", "Почта — Firefox"), minimised, helper,
                       make_window(4, "xclock", "Часы", {0, 0, 39, 100}), make_window(5, "xterm", std::nullopt)});
  auto ids = [&](Json args) {
    std::vector<std::uint32_t> out;
    // The result needs a name: a loop directly over a part of the temporary could outlive it and
    // read freed memory.
    const auto listed = run("list_windows", std::move(args));
    for (const auto& w : listed->reply["windows"]) out.push_back(w["window_id"]);
    return out;
  };
  EXPECT_EQ(ids(Json::object()), (std::vector<std::uint32_t>{1}));
  // This flag alone brings back only the minimised window; the others need include_system as well.
  EXPECT_EQ(ids(Json{{"include_offscreen", true}}), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(ids(Json{{"include_offscreen", true}, {"include_system", true}}),
            (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  // The filter also looks at titles, as the app here is Firefox, and it ignores case in Cyrillic.
  // An empty filter, as in the next check, filters nothing out.
  EXPECT_EQ(ids(Json{{"app_contains", "ПОЧТА"}}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(ids(Json{{"app_contains", ""}}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(run("list_windows")->reply["count"], 1);
}

TEST_F(ToolsTest, FocusWindowPrefersTheIdAndReportsTheWindowInFront) {
  windows.set_windows({make_window(1, "gedit", "Отчёт"), make_window(2, "kate", "Заметки")});
  // The two arguments disagree on purpose: the id names window 2 and the app window 1, and the id
  // wins.
  auto by_id = run("focus_window", Json{{"window_id", 2}, {"app", "gedit"}});
  ASSERT_TRUE(by_id.has_value()) << by_id.error();
  EXPECT_EQ(by_id->reply["focused"]["window_id"], 2);
  EXPECT_EQ(by_id->reply["active_window"]["window_id"], 2);
  EXPECT_FALSE(by_id->reply.contains("note"));
  // Checked before the second call, because `waits` keeps growing within a test.
  EXPECT_EQ(waits, (std::vector<long long>{40, 120}));
  auto by_app = run("focus_window", Json{{"app", "ОТЧ"}});
  EXPECT_EQ(by_app->reply["focused"]["window_id"], 1);
}

TEST_F(ToolsTest, ScreenSizeWithoutAMainDisplayHasNoIndex) {
  // The only monitor is not marked as main, so the index has to be null rather than 0.
  screen.set_monitors({{0, 0, 800, 600, false}});
  auto size = run("get_screen_size");
  ASSERT_TRUE(size.has_value());
  EXPECT_TRUE(size->reply["main_display_index"].is_null());
  EXPECT_EQ(size->reply["coordinate_space"], "points, global desktop, origin at top-left of the main display");
  EXPECT_TRUE(run("get_active_window")->reply["active_window"].is_null());
}

TEST_F(ToolsTest, AScreenshotIsSavedInTheScreenshotsFolderAndNamedInTheReply) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto home = std::filesystem::temp_directory_path() / ("nivora-shot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  screen.set_monitors({{0, 0, 320, 200, true}});
  auto shot = run("take_screenshot");
  ASSERT_TRUE(shot.has_value()) << shot.error();
  // Stops the test here if there is no path, since the lines below dereference it.
  ASSERT_TRUE(shot->image_path.has_value());
  EXPECT_EQ(shot->reply["path"], *shot->image_path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*shot->image_path));
  EXPECT_NE(shot->image_path->find("/screenshots/"), std::string::npos);
  EXPECT_NE(shot->image_path->find("-display-"), std::string::npos);
  EXPECT_EQ(shot->reply["captured"], "display");
  EXPECT_EQ(shot->reply["width"], 320);
  EXPECT_EQ(shot->reply["coordinates"],
            "click_x = click_origin.x + image_x * point_scale; click_y = click_origin.y + image_y * point_scale");
  std::filesystem::remove_all(home);
}

TEST(Session, ComputerUseNeedsAnX11Session) {
  // The values are the X display, the Wayland display and the session type. An X display is enough
  // when nothing points to Wayland, even with no session type, as in the next check.
  EXPECT_FALSE(session_refusal({":0", std::nullopt, "x11"}).has_value());
  EXPECT_FALSE(session_refusal({":99", std::nullopt, std::nullopt}).has_value());
  // Refused although an X display is set, so signs of Wayland outweigh it.
  const auto wayland = session_refusal({":0", "wayland-0", "wayland"});
  ASSERT_TRUE(wayland.has_value());
  EXPECT_NE(wayland->find("сеансе X11"), std::string::npos);
  EXPECT_NE(wayland->find("Wayland"), std::string::npos);
  // The Wayland display alone is enough for a refusal, without a session type.
  EXPECT_TRUE(session_refusal({":0", "wayland-0", std::nullopt}).has_value());
  // With no display of either kind the message names the missing variable instead.
  const auto headless = session_refusal({std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(headless.has_value());
  EXPECT_NE(headless->find("DISPLAY"), std::string::npos);
}

}  // namespace
}  // namespace nivora::computer
