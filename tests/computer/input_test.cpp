// Mouse and keyboard input on the fake injector: pixels, waits, refusals and what is let go afterwards.
#include "src/computer/input.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using testing::ComputerTest;
using Log = std::vector<std::string>;

class InputTest : public ComputerTest {};

TEST_F(InputTest, AClickPlacesTheCursorInPixelsOfTheOneScale) {
  screen.set_dpi(144);
  screen.set_monitors({{-1920, 0, 1920, 1080, false}, {0, 0, 2880, 1620, true}});
  ASSERT_TRUE(click_at(services, 100.5, 10, MouseButton::left, 1).has_value());
  ASSERT_TRUE(click_at(services, -10, 10, MouseButton::right, 1).has_value());
  EXPECT_EQ(input.log(), (Log{"move 151,15", "sync", "down left", "up left", "sync", "move -15,15", "sync",
                              "down right", "up right", "sync"}));
  EXPECT_EQ(waits, (std::vector<long long>{20, 20, 20, 20}));
}

TEST_F(InputTest, ADoubleClickIsTwoPairs20MsApart) {
  ASSERT_TRUE(click_at(services, 5, 5, MouseButton::left, 2).has_value());
  EXPECT_EQ(input.log(), (Log{"move 5,5", "sync", "down left", "up left", "sync", "down left", "up left", "sync"}));
  EXPECT_EQ(waits, (std::vector<long long>{20, 20, 20}));
}

TEST_F(InputTest, APointOutsideEveryMonitorIsRefusedNotMovedOntoOne) {
  // Two monitors side by side of different heights: below the smaller one is no screen at all.
  screen.set_monitors({{0, 0, 1920, 1080, true}, {1920, 0, 1280, 720, false}});
  EXPECT_EQ(click_at(services, 2000, 900, MouseButton::left, 1).error(), "Не удалось переместить курсор");
  EXPECT_EQ(move_cursor(services, -1, 10).error(), "Не удалось переместить курсор");
  EXPECT_TRUE(input.log().empty());
  EXPECT_TRUE(move_cursor(services, 2000, 700).has_value());
}

TEST_F(InputTest, ADragMovesInEightStepsWithTheButtonHeld) {
  ASSERT_TRUE(drag_mouse(services, 0, 0, 80, 40, MouseButton::left).has_value());
  Log expected{"move 0,0", "sync", "down left", "sync"};
  for (int step = 1; step <= 8; ++step) {
    expected.push_back("move " + std::to_string(step * 10) + "," + std::to_string(step * 5));
    expected.push_back("sync");
  }
  expected.insert(expected.end(), {"up left", "sync"});
  EXPECT_EQ(input.log(), expected);
  EXPECT_EQ(waits, (std::vector<long long>{20, 30, 12, 12, 12, 12, 12, 12, 12, 12}));
}

TEST_F(InputTest, ADragThatCannotEndNeverStartsAndAFailedOneLetsTheButtonGo) {
  screen.set_monitors({{0, 0, 1000, 1000, true}, {1000, 0, 1000, 500, false}});
  // From the tall monitor to the short one through the corner below it: the path leaves the screen.
  EXPECT_EQ(drag_mouse(services, 900, 990, 1100, 100, MouseButton::left).error(), "Не удалось переместить курсор");
  EXPECT_TRUE(input.log().empty());
  input.refuse_after(7);  // the second step of the path
  EXPECT_EQ(drag_mouse(services, 0, 0, 80, 40, MouseButton::left).error(), "Не удалось переместить курсор");
  EXPECT_TRUE(input.buttons_down().empty());
  EXPECT_EQ(input.log().back(), "sync");
  EXPECT_EQ(input.log()[input.log().size() - 2], "up left");
}

TEST_F(InputTest, TheWheelTurnsOneClickPer120Units) {
  const struct {
    double dx;
    double dy;
    Log events;
  } cases[] = {
      {0, -5, {"wheel down", "wheel down", "wheel down", "wheel down", "wheel down", "sync"}},
      {0, 0.5, {"wheel up", "sync"}},
      {0, 0.4, {}},
      {0, 0, {}},
      {1, 1, {"wheel up", "wheel left", "sync"}},
      {-2, 0, {"wheel right", "wheel right", "sync"}},
  };
  for (const auto& c : cases) {
    input.clear_log();
    ASSERT_TRUE(scroll_wheel(services, std::nullopt, c.dx, c.dy).has_value());
    EXPECT_EQ(input.log(), c.events) << c.dx << " " << c.dy;
  }
  EXPECT_EQ(wheel_clicks(1e12), kMaxWheelClicks);
  EXPECT_EQ(wheel_clicks(-1e12), -kMaxWheelClicks);
}

TEST(Typing, LineBreaksAndTabsAreKeysAndOtherCharactersThemselves) {
  EXPECT_EQ(typing_symbols(U"a\r\nb\rc\td"), (std::vector<KeySymbol>{'a', 0xff0d, 'b', 0xff0d, 'c', 0xff09, 'd'}));
  EXPECT_EQ(symbol_of_char(U'é'), 0xe9u);
  EXPECT_EQ(symbol_of_char(U'Я'), 0x0100042fu);
  EXPECT_EQ(symbol_of_char(U'😀'), 0x0101f600u);
}

TEST_F(InputTest, TypingLendsSpareKeysAndGivesThemBack) {
  ASSERT_TRUE(type_unicode_text(services, "ab\na").has_value());
  EXPECT_EQ(input.log(), (Log{"map 200=97 201=98", "press 200", "release 200", "press 201", "release 201", "press 36",
                              "release 36", "press 200", "release 200", "sync", "restore 200 201", "sync"}));
  EXPECT_TRUE(input.lent().empty());
  EXPECT_EQ(waits, (std::vector<long long>{50}));  // the program reads the last keys before they change back
}

TEST_F(InputTest, MoreCharactersThanSpareKeysAreTypedInStretchesWithASettleBetween) {
  // 9 distinct characters, 3 spare keys of two symbols each.
  ASSERT_TRUE(type_unicode_text(services, "Привет, мир").has_value());
  const auto log = input.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("map"); }), 2);
  EXPECT_EQ(waits, (std::vector<long long>{50, 50}));
  EXPECT_TRUE(input.lent().empty());
  EXPECT_TRUE(input.keys_down().empty());
}

// Each keymap change is announced to every program on the display, and window managers grab their
// keys again at each: a lent key carries a second symbol typed with Shift, so a change serves twice
// as many characters, and a stretch keeps the keys that hold the symbols it needs.
TEST_F(InputTest, ALentKeyCarriesTwoSymbolsAndAStretchKeepsWhatItStillNeeds) {
  ASSERT_TRUE(type_unicode_text(services, "агбд").has_value());  // 3 spare keys, Shift on 50
  // The first symbols fill every key before any takes a second one.
  EXPECT_EQ(input.log(), (Log{"map 200=16778288/16778292 201=16778289 202=16778291", "press 200", "release 200",
                              "press 202", "release 202", "press 201", "release 201", "press 50", "press 200",
                              "release 200", "release 50", "sync", "restore 200 201 202", "sync"}));
  input.clear_log();
  waits.clear();

  ASSERT_TRUE(type_unicode_text(services, "абвгдежабвгд").has_value());
  std::vector<std::string> maps;
  for (const auto& line : input.log()) {
    if (line.starts_with("map")) maps.push_back(line);
  }
  // а…е on the six places; then ж takes е's place while the others stay.
  EXPECT_EQ(maps, (std::vector<std::string>{"map 200=16778288/16778291 201=16778289/16778292 202=16778290/16778293",
                                            "map 202=16778290/16778294"}));
  EXPECT_TRUE(input.lent().empty());
  EXPECT_TRUE(input.keys_down().empty());
}

// A space goes on a key of its own level, never typed with Shift while such a place is free (input
// methods bind Shift+Space).
TEST_F(InputTest, ASpaceIsTypedWithoutShift) {
  ASSERT_TRUE(type_unicode_text(services, "аб вгд").has_value());
  const auto log = input.log();
  EXPECT_EQ(log.front(), "map 200=32/16778290 201=16778288/16778291 202=16778289/16778292");
  const auto space = std::ranges::find(log, "press 200");
  ASSERT_NE(space, log.end());
  EXPECT_NE(*std::prev(space), "press 50");
}

TEST_F(InputTest, TypingThatFailsHalfWayReleasesTheKeyAndRestoresTheMapping) {
  input.refuse_after(4);  // map, press, release, then the second press is refused
  EXPECT_EQ(type_unicode_text(services, "ab").error(), "Синтетический ввод отклонён системой");
  EXPECT_TRUE(input.keys_down().empty());
  EXPECT_TRUE(input.lent().empty());
  EXPECT_EQ(input.log().back(), "sync");
}

TEST_F(InputTest, AStopDuringLongTypingEndsItWithNothingHeldAndTheMappingBack) {
  tools::CancelState registry;
  auto token = tools::cancel_register(registry, "call-1");
  services.cancel = &token;
  int paces = 0;
  on_wait = [&] {
    if (++paces == 2) tools::cancel_call(registry, "call-1");
  };
  const std::string text(1000, 'a');
  auto typed = type_unicode_text(services, text);
  EXPECT_EQ(typed.error(), "Ввод остановлен пользователем: набрано 100 из 1000 символов");
  EXPECT_EQ(typed.error().kind(), base::FailureKind::stopped);
  EXPECT_TRUE(input.keys_down().empty());
  EXPECT_TRUE(input.lent().empty());
}

TEST_F(InputTest, TypingWithoutSpareKeysSaysSo) {
  input.set_spare({});
  EXPECT_EQ(type_unicode_text(services, "x").error(),
            "Не удалось ввести текст: в раскладке клавиатуры нет свободных клавиш");
  EXPECT_TRUE(type_unicode_text(services, "\n").has_value());  // Return needs no spare key
}

TEST(KeyNames, TheTableOfKeys) {
  const struct {
    std::string_view name;
    std::optional<KeySymbol> symbol;
  } cases[] = {
      {"a", 'a'},
      {"A", 'a'},
      {"1", '1'},
      {"delete", 0xff08},
      {"del", 0xffff},
      {"forward_delete", 0xffff},
      {"enter", 0xff0d},
      {"pageup", 0xff55},
      {"f1", 0xffbe},
      {"f12", 0xffc9},
      {"f13", std::nullopt},
      {"f0", std::nullopt},
      {"f01", std::nullopt},
      {"-", std::nullopt},
      {"Enter", std::nullopt},
      {"ж", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_symbol(c.name), c.symbol) << c.name;
  EXPECT_EQ(modifier_symbol("ctrl"), 0xffe3u);
  EXPECT_EQ(modifier_symbol("super"), 0xffebu);
  EXPECT_FALSE(modifier_symbol("Ctrl").has_value());
  EXPECT_FALSE(modifier_symbol("fn").has_value());
}

TEST_F(InputTest, AChordHoldsTheModifiersAroundTheKey) {
  const std::vector<std::string> modifiers{"ctrl", "shift"};
  ASSERT_TRUE(send_key_chord(services, "a", modifiers).has_value());
  EXPECT_EQ(input.log(), (Log{"press 37", "press 50", "press 38", "release 38", "release 50", "release 37", "sync"}));
  input.clear_log();
  const std::vector<std::string> with_unknown{"ctrl", "fn"};
  ASSERT_TRUE(send_key_chord(services, "c", with_unknown).has_value());
  EXPECT_EQ(input.log(), (Log{"press 37", "press 54", "release 54", "release 37", "sync"}));
}

TEST_F(InputTest, AChordKeyTheLayoutLacksIsLentForTheChord) {
  const std::vector<std::string> modifiers{"ctrl"};
  ASSERT_TRUE(send_key_chord(services, "s", modifiers).has_value());
  EXPECT_EQ(input.log(), (Log{"map 200=115/83", "press 37", "press 200", "release 200", "release 37", "sync",
                              "restore 200", "sync"}));
  EXPECT_EQ(send_key_chord(services, "f13", {}).error(),
            "Неизвестная клавиша: f13. Есть: enter, tab, space, backspace, del, escape, up/down/left/right, home, end, "
            "pageup, pagedown, pause, insert, f1–f12, буква, цифра");
}

TEST_F(InputTest, AFailedChordLetsEveryHeldKeyGo) {
  input.refuse_after(3);  // ctrl and shift go down, the key is refused
  const std::vector<std::string> modifiers{"ctrl", "shift"};
  EXPECT_EQ(send_key_chord(services, "a", modifiers).error(), "Синтетический ввод отклонён системой");
  EXPECT_TRUE(input.keys_down().empty());
}

}  // namespace
}  // namespace nivora::computer
