// The UI tools on a fake accessibility tree shaped like a small GTK window.
#include <limits>

#include "base/utf8.hpp"
#include "src/computer/ui_actions.hpp"
#include "src/computer/ui_automation.hpp"
#include "src/computer/window_records.hpp"
#include "tests/computer/computer_fixture.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::computer {
namespace {

using platform::AccessibleAction;
using platform::AccessibleExtents;
using platform::AccessibleState;
using testing::ComputerTest;
using testing::make_window;

// Object paths in these tests share this prefix, so the tail alone tells nodes apart. A numeric
// tail doubles as the element id the tools use: path("4") is addressed as element_id "4". The tail
// may hold a slash, as in "3/7".
std::string path(std::string_view tail) {
  return "/org/a11y/atspi/accessible/" + std::string(tail);
}

// Packs states into the bit set that AccessibleFacts carries: the numeric value of a state is its
// bit position. The one being shifted is 64 bits wide, so states numbered 32 and above still fit.
// An empty list would give 0, and several tests write that 0 directly for an object with no
// states.
std::uint64_t states(std::initializer_list<AccessibleState> list) {
  std::uint64_t bits = 0;
  for (auto s : list) bits |= std::uint64_t{1} << static_cast<unsigned>(s);
  return bits;
}

// The states of an ordinary widget that can be used. Nodes built without this list miss some state
// on purpose, so adding one of these bits to them can change what a test proves.
constexpr std::initializer_list<AccessibleState> kUsable = {AccessibleState::enabled, AccessibleState::sensitive,
                                                            AccessibleState::showing, AccessibleState::visible};

// Builds the facts of one object with only the parts a test cares about. Leaving out extents means
// the object reports no position at all, which is a different case from a rectangle of zero width.
AccessibleFacts facts(std::string role, std::string name, std::uint64_t state_bits,
                      std::vector<std::string> interfaces = {}, std::vector<std::string> actions = {},
                      std::optional<AccessibleExtents> extents = std::nullopt) {
  AccessibleFacts f;
  f.role = std::move(role);
  f.name = std::move(name);
  f.states = state_bits;
  // The two base interfaces go in front of the caller's own, so tests name just the extra ones,
  // such as "Selection" or "EditableText".
  interfaces.insert(interfaces.begin(), {"Accessible", "Component"});
  // The Action interface follows from the action list, so a node cannot be given actions here
  // without also announcing the interface for them.
  if (!actions.empty()) interfaces.push_back("Action");
  f.interfaces = std::move(interfaces);
  std::vector<AccessibleAction> list;
  // The order of the names matters: the position in this list is the action index that later shows
  // up in the recorded calls, as in "action <path> 0".
  for (auto& a : actions) list.push_back(AccessibleAction{a, ""});
  f.actions = std::move(list);
  f.extents = extents;
  f.accessible_id = "";
  return f;
}

// Holds one window and the accessibility tree behind it: application root, frame 1, an unnamed
// filler 2, and the controls below the filler. Tests change this tree in place, and several
// expected ids, counts and texts depend on its exact shape and on the order in which nodes are
// added.
class UiTest : public ComputerTest {
 protected:
  UiTest() {
    // The process id 4242 is what ties the window to the application registered below. A window
    // whose process has no registered application is answered with an error instead of a tree.
    windows.set_windows({make_window(77, "nivora-ui-fixture", "Fixture", {0, 0, 480, 520}, 4242)});
    accessibility.add_application(path("root"), 4242);
    accessibility.add(path("root"), std::nullopt, facts("application", "nivora-ui-fixture", 0));
    accessibility.add(path("1"), path("root"),
                      facts("frame", "Fixture", states(kUsable), {}, {}, AccessibleExtents{0, 0, 480, 520}));
    accessibility.add(path("2"), path("1"), facts("filler", "", states(kUsable)));
    // The width of 201 is odd, so the centre does not fall on a whole pixel. This button has both
    // an action and a position, and the tests expect the action to be used.
    accessibility.add(
        path("4"), path("2"),
        facts("push button", "Нажми меня", states(kUsable), {}, {"Click"}, AccessibleExtents{100, 200, 201, 50}));
    // The field is editable but has neither the sensitive nor the visible state, so enabled alone
    // must be enough for it to accept a value. Its own interfaces are listed, and Action is added
    // because of "Activate".
    auto entry = facts("text", "Поле ввода",
                       states({AccessibleState::enabled, AccessibleState::showing, AccessibleState::editable}),
                       {"EditableText", "Text"}, {"Activate"}, AccessibleExtents{10, 300, 200, 30});
    entry.value = "abc";
    // The value in the facts and the text of the node are stored separately, so both are set. The
    // add call hands back the node, which lets the text be assigned in the same statement.
    accessibility.add(path("6"), path("2"), entry).text = "abc";
    accessibility.add(path("7"), path("2"), facts("check box", "Флажок", states(kUsable), {}, {"Click"}));
    accessibility.add(path("8"), path("2"), facts("list box", "Фрукты", states(kUsable), {"Selection"}));
    // The item itself has no name and no action. Its visible word sits in the label below it, and
    // clicking it has to work through the selection of list 8, where this item has index 0 and the
    // next one, 15, has index 1.
    accessibility.add(path("14"), path("8"),
                      facts("list item", "",
                            states({AccessibleState::enabled, AccessibleState::showing, AccessibleState::selectable})));
    accessibility.add(path("17"), path("14"), facts("label", "Яблоко", states(kUsable), {"Text"}));
    accessibility.add(path("15"), path("8"),
                      facts("list item", "",
                            states({AccessibleState::enabled, AccessibleState::showing, AccessibleState::selectable})));
    accessibility.add(path("18"), path("15"), facts("label", "Груша", states(kUsable), {"Text"}));
    accessibility.add(path("9"), path("2"), facts("combo box", "Цвет", states(kUsable), {"Selection"}, {"Press"}));
    // The menu lacks the showing state, which is how a closed combo box looks here. A test opens
    // the combo by adding that state to this node.
    accessibility.add(path("20"), path("9"), facts("menu", "", states({AccessibleState::enabled})));
    accessibility.add(path("21"), path("20"),
                      facts("menu item", "Красный", states({AccessibleState::enabled}), {}, {"Click"}));
    // Added last although its number is small: the tools return siblings in the order they were
    // added, so 5 comes after 9 in the expected lists.
    accessibility.add(path("5"), path("2"), facts("label", "Ещё не нажато", states(kUsable), {"Text"}));
  }

  // Fills in window 77 unless the test names another window. A test for a missing window_id
  // therefore has to call ui_automation_tool directly, because this helper would supply one.
  std::expected<Json, base::Failure> tool(std::string_view name, Json args) {
    if (!args.contains("window_id")) args["window_id"] = 77;
    return ui_automation_tool(services, name, args);
  }

  // Keeps the order of the reply, so comparisons against the result check the order of the walk as
  // well as its contents.
  std::vector<std::string> ids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply["elements"]) out.push_back(e["element_id"]);
    return out;
  }
};

// Several toolkit roles share one name: both "push button" and "toggle button" become "button",
// and "frame" and "dialog" become "window". A role outside the mapping, the empty one included,
// gives "unknown" and not its own text.
TEST(UiRoles, AtSpiRolesAreNamedLikeTheControlTypes) {
  const struct {
    const char* atspi;
    const char* role;
  } cases[] = {{"push button", "button"},
               {"toggle button", "button"},
               {"check box", "checkbox"},
               {"combo box", "combobox"},
               {"text", "edit"},
               {"password text", "edit"},
               {"link", "hyperlink"},
               {"list item", "listitem"},
               {"list box", "list"},
               {"menu item", "menuitem"},
               {"radio button", "radiobutton"},
               {"spin button", "spinner"},
               {"page tab", "tabitem"},
               {"label", "text"},
               {"table cell", "dataitem"},
               {"frame", "window"},
               {"dialog", "window"},
               {"filler", "pane"},
               {"table column header", "headeritem"},
               {"push button menu", "splitbutton"},
               {"separator", "separator"},
               {"no such role", "unknown"},
               {"", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(ui_role(c.atspi), c.role) << c.atspi;
}

TEST(UiIds, ElementIdsComeFromObjectPaths) {
  const std::string bus(platform::FakeAccessibility::kBus);
  // For an object on the expected bus with a numeric path, the id is the tail with slashes turned
  // into dots, so "3/7" becomes "3.7" and can be turned back into a path.
  EXPECT_EQ(element_id_for({bus, path("42")}, bus), "42");
  EXPECT_EQ(element_id_for({bus, path("3/7")}, bus), "3.7");
  const std::string root = element_id_for({bus, path("root")}, bus);
  // A tail that is not a number cannot be used as it stands, so the id gets a leading "-". Asking
  // again for the same object must give the same id, because callers send it back in a later call.
  EXPECT_TRUE(root.starts_with("-"));
  EXPECT_EQ(element_id_for({bus, path("root")}, bus), root);  // stable
  // The same path on another bus name is a different object, so its id must not be plain "42". It
  // keeps the ".42" ending but starts with "-", and no path can be derived from it.
  const std::string foreign = element_id_for({":1.99", path("42")}, bus);
  EXPECT_TRUE(foreign.starts_with("-"));
  EXPECT_TRUE(foreign.ends_with(".42"));
  EXPECT_EQ(path_for_element_id("3.7"), path("3/7"));
  EXPECT_FALSE(path_for_element_id(foreign).has_value());
  EXPECT_FALSE(path_for_element_id("").has_value());
}

TEST(UiPatterns, ChosenFromRoleStatesAndActions) {
  // A "Click" action alone does not decide the pattern: on a push button it means invoke, on a
  // check box it means toggle and invoke stays off.
  const auto button = patterns_of(facts("push button", "OK", states(kUsable), {}, {"Click"}));
  EXPECT_TRUE(button.invoke);
  EXPECT_FALSE(button.toggle);
  const auto check = patterns_of(facts("check box", "A", states(kUsable), {}, {"Click"}));
  EXPECT_TRUE(check.toggle);
  EXPECT_FALSE(check.invoke);
  // The selectable state is enough for selection_item, with no action and no Selection interface
  // on the item itself.
  const auto item = patterns_of(facts("list item", "", states({AccessibleState::selectable})));
  EXPECT_TRUE(item.selection_item);
  EXPECT_FALSE(item.invoke);
  const auto combo = patterns_of(facts("combo box", "C", states(kUsable), {}, {"Press"}));
  EXPECT_TRUE(combo.expand_collapse);
  // The index of the action that opens the combo is kept along with the pattern. It is 0 because
  // "Press" is the first and only action given.
  EXPECT_EQ(combo.expand_action, 0);
  const auto entry = patterns_of(facts("text", "E", states(kUsable), {"EditableText", "Text"}));
  EXPECT_TRUE(entry.value);
  EXPECT_TRUE(entry.editable_text);
  // The Text interface makes a label readable but does not make it a value, unlike the entry
  // above, which has EditableText too.
  const auto label = patterns_of(facts("label", "L", states(kUsable), {"Text"}));
  EXPECT_FALSE(label.invoke || label.toggle || label.selection_item || label.expand_collapse || label.value);
}

TEST(UiNodes, BoundsAndTheClickPointAreInPointsOfTheScale) {
  const std::string bus(platform::FakeAccessibility::kBus);
  const Json node =
      ui_element_node({bus, path("4")},
                      facts("push button", "OK", states(kUsable), {}, {"Click"}, AccessibleExtents{100, 200, 201, 50}),
                      3, 1.5, bus, std::nullopt);
  // Pixels are divided by the scale of 1.5. The width is 201 / 1.5 = 134. The click point is the
  // centre: (100 + 100.5) / 1.5 = 133.67, given to one decimal as 133.7, and (200 + 25) / 1.5 =
  // 150.
  EXPECT_DOUBLE_EQ(node["bounds"]["x"].get<double>(), 100 / 1.5);
  EXPECT_DOUBLE_EQ(node["bounds"]["width"].get<double>(), 134);
  EXPECT_DOUBLE_EQ(node["click_x"].get<double>(), 133.7);
  EXPECT_DOUBLE_EQ(node["click_y"].get<double>(), 150);
  EXPECT_EQ(node["depth"], 3);
  EXPECT_EQ(node["enabled"], true);
  EXPECT_FALSE(node.contains("offscreen"));
  // A rectangle with zero width has no usable centre, so both the bounds and the click point are
  // left out. With no states set, the element is also reported as disabled and offscreen.
  const Json flat = ui_element_node({bus, path("4")},
                                    facts("push button", "OK", 0, {}, {"Click"}, AccessibleExtents{100, 200, 0, 50}), 0,
                                    1.0, bus, std::nullopt);
  EXPECT_FALSE(flat.contains("bounds"));
  EXPECT_FALSE(flat.contains("click_x"));
  EXPECT_EQ(flat["enabled"], false);
  EXPECT_EQ(flat["offscreen"], true);
}

TEST(UiNodes, ValuesAreCutAt2000CharactersAndStatesRead) {
  const std::string bus(platform::FakeAccessibility::kBus);
  auto entry = facts("text", "E", states({AccessibleState::editable}), {"EditableText", "Text"});
  std::string long_value;
  // The letter takes two bytes in UTF-8, so a limit counted in bytes would cut at a different
  // place than one counted in characters.
  for (int i = 0; i < 2500; ++i) long_value += "я";
  entry.value = long_value;
  const Json node = ui_element_node({bus, path("6")}, entry, 0, 1.0, bus, std::nullopt);
  // 2000 characters are kept and the ellipsis is added after them, which makes 2001.
  EXPECT_EQ(base::utf8_decode(node["value"].get<std::string>()).size(), 2001u);
  EXPECT_TRUE(node["value"].get<std::string>().ends_with("…"));
  EXPECT_EQ(node["editable"], true);
  // An empty value and a missing editable state are left out of the node altogether; they are not
  // written as "" or false.
  entry.value = "";
  entry.states = 0;
  const Json empty = ui_element_node({bus, path("6")}, entry, 0, 1.0, bus, std::nullopt);
  EXPECT_FALSE(empty.contains("value"));
  EXPECT_FALSE(empty.contains("editable"));
  // A check box in the indeterminate state still gets the checked key, with false, so a caller
  // does not mistake it for a checked one.
  const Json unsure = ui_element_node({bus, path("7")},
                                      facts("check box", "A", states({AccessibleState::indeterminate}), {}, {"Click"}),
                                      0, 1.0, bus, std::nullopt);
  EXPECT_EQ(unsure["checked"], false);
}

TEST_F(UiTest, TheTreeIsWalkedWithinItsDepthAndElementLimits) {
  // The filler only lays out its children: they are one level below the window.
  auto shallow = tool("ui_tree", Json{{"depth", 0}});
  ASSERT_TRUE(shallow.has_value()) << shallow.error();
  // A depth of 0 still reaches the controls below the filler, whose reported depth is 1. The list
  // items 14 and 15 and the menu 20 lie one level further down and are missing.
  EXPECT_EQ(ids(*shallow), (std::vector<std::string>{"1", "2", "4", "6", "7", "8", "9", "5"}));
  // The 14 elements are the frame, the filler and the twelve nodes below it. The application root
  // is not counted.
  EXPECT_EQ(tool("ui_tree", Json{{"depth", 6.0}})->at("count"), 14);  // a fraction is ignored: depth 6
  auto one = tool("ui_tree", Json{{"max_elements", 1}});
  EXPECT_EQ(ids(*one), (std::vector<std::string>{"1"}));
  EXPECT_EQ(one->at("truncated"), true);
  // Role names are compared without regard to case, so "Button" selects the element whose role is
  // "button".
  auto buttons = tool("ui_tree", Json{{"roles", {"Button"}}});
  EXPECT_EQ(ids(*buttons), (std::vector<std::string>{"4"}));
  // Roles must be an array. A plain string is ignored, not rejected, so the whole tree of 14 comes
  // back.
  EXPECT_EQ(tool("ui_tree", Json{{"roles", "button"}})->at("count"), 14);
  auto nothing = tool("ui_tree", Json{{"roles", {"slider"}}});
  EXPECT_EQ(nothing->at("count"), 0);
  EXPECT_EQ(nothing->at("note"),
            "В дереве нет именованных элементов: программа без доступности — читай окно через look_at_screen");
  const Json& button = (*buttons)["elements"][0];
  EXPECT_EQ(button["role"], "button");
  EXPECT_EQ(button["name"], "Нажми меня");
  EXPECT_EQ(button["depth"], 1);
}

TEST_F(UiTest, FindMatchesNameRoleAndAutomationId) {
  // Twelve matches against a limit of 5 separate the two numbers in the reply: elements holds the
  // 5 returned, while found counts all 12.
  for (int i = 0; i < 12; ++i) {
    accessibility.add(path(std::to_string(100 + i)), path("2"),
                      facts("label", "Строка " + std::to_string(i), states(kUsable)));
  }
  auto rows = tool("ui_find", Json{{"name", "строка"}, {"limit", 5}});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at("elements").size(), 5u);
  EXPECT_EQ(rows->at("found"), 12);
  EXPECT_EQ(rows->at("truncated"), true);
  // The name is trimmed, compared without regard to case in Cyrillic too, and may be just a part:
  // " нажми " finds "Нажми меня". When a role is given as well, both must match.
  auto button = tool("ui_find", Json{{"name", " нажми "}, {"role", "Button"}});
  EXPECT_EQ(ids(*button), (std::vector<std::string>{"4"}));
  EXPECT_EQ(button->at("truncated"), false);
  accessibility.node(path("6")).facts.accessible_id = "entry-main";
  EXPECT_EQ(ids(*tool("ui_find", Json{{"automation_id", "entry-main"}})), (std::vector<std::string>{"6"}));
  // A name made of blanks is trimmed to nothing and counts as not given, so it cannot match every
  // element by accident.
  EXPECT_EQ(tool("ui_find", Json{{"name", "   "}}).error(), "Задай хотя бы одно из name, role, automation_id");
}

TEST_F(UiTest, AnElementIsFoundByItsIdOnlyUnderItsWindowAndWithin14Levels) {
  // Blanks around the id are dropped before the lookup. The text comes from the Text interface of
  // the field, which the source "text_pattern" tells apart from text gathered from names.
  auto entry = tool("ui_read_text", Json{{"element_id", " 6 "}});
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->at("text"), "abc");
  EXPECT_EQ(entry->at("source"), "text_pattern");
  const std::string not_found =
      "Элемент не найден: окно перерисовалось — вызови ui_tree заново и возьми свежий element_id";
  EXPECT_EQ(tool("ui_read_text", Json{{"element_id", "999"}}).error(), not_found);
  EXPECT_EQ(tool("ui_read_text", Json{{"element_id", "-12.4"}}).error(), not_found);
  // Fifteen levels below the window (named groups are levels; the filler at 2 is none).
  std::string parent = path("2");
  // Element 301 hangs on the filler and is level 1, so 314 is level 14 and 315 is level 15. The
  // two errors below differ for that reason: 314 is found but has no text to read, while 315 is
  // past the limit and is reported as not found.
  for (int level = 1; level <= 15; ++level) {
    const std::string child = path(std::to_string(300 + level));
    accessibility.add(child, parent, facts("panel", "Группа " + std::to_string(level), states(kUsable)));
    parent = child;
  }
  EXPECT_EQ(tool("ui_read_text", Json{{"element_id", "314"}}).error(),
            "В элементе нет текста, доступного через UI Automation: посмотри дерево (ui_tree) или прочитай окно "
            "зрением (look_at_screen)");
  EXPECT_EQ(tool("ui_click", Json{{"element_id", "315"}}).error(), not_found);
}

TEST_F(UiTest, InvokeFallsBackThroughTogglesSelectionAndTheMouse) {
  // The hook sees each request as a line of text, and returning nullopt lets the request succeed.
  // The selected bit has to be set here because the tool reads the state back after selecting;
  // without it the click on item 15 would be reported as refused.
  accessibility.on_action([this](const std::string& line) -> std::optional<std::string> {
    if (line == "select " + path("8") + " 1") {
      *accessibility.node(path("15")).facts.states |= std::uint64_t{1}
                                                      << static_cast<unsigned>(AccessibleState::selected);
    }
    return std::nullopt;
  });
  auto button = tool("ui_click", Json{{"element_id", "4"}});
  ASSERT_TRUE(button.has_value()) << button.error();
  EXPECT_EQ(button->at("action"), "invoke");
  EXPECT_EQ(button->at("element")["element_id"], "4");
  auto check = tool("ui_click", Json{{"element_id", "7"}});
  EXPECT_EQ(check->at("action"), "toggle");
  auto item = tool("ui_click", Json{{"element_id", "15"}});
  EXPECT_EQ(item->at("action"), "select");
  // The trailing number is an action index in the first two lines and a child index in the last:
  // item 15 is the second child of list 8. None of these three clicks needs the mouse.
  EXPECT_EQ(accessibility.actions(),
            (std::vector<std::string>{"action " + path("4") + " 0", "action " + path("7") + " 0",
                                      "select " + path("8") + " 1"}));
  // No pattern: a click at the element's centre.
  accessibility.add(path("30"), path("2"),
                    facts("image", "Логотип", states(kUsable), {}, {}, AccessibleExtents{100, 200, 201, 50}));
  auto picture = tool("ui_click", Json{{"element_id", "30"}});
  // The centre is 100 + 201 / 2 = 200.5, rounded up to 201, and 200 + 50 / 2 = 225. The pointer is
  // moved there before anything else is sent to the input.
  EXPECT_EQ(picture->at("action"), "click (201, 225)");
  EXPECT_EQ(input.log().front(), "move 201,225");
}

// Such an element must produce an error and no mouse input at all, since a click at made-up
// coordinates could land on something else.
TEST_F(UiTest, AnElementOffTheScreenIsNeverClicked) {
  constexpr auto kNoPlace = std::numeric_limits<std::int32_t>::min();
  const AccessibleExtents cases[] = {
      {kNoPlace, kNoPlace, 120, 30},  // what toolkits report for an object with no place on the screen
      {kNoPlace, 40, 120, 30},
      {2500, 200, 100, 40},  // right of the only monitor (1920 wide)
      {100, -300, 100, 40},  // above it
  };
  // Ids start at 41, clear of the numbers the fixture uses, and a new node is added for each
  // rectangle so the cases do not influence one another.
  int n = 40;
  for (const auto& extents : cases) {
    const std::string id = std::to_string(++n);
    accessibility.add(path(id), path("2"), facts("image", "Картинка", states(kUsable), {}, {}, extents));
    const auto clicked = tool("ui_click", Json{{"element_id", id}});
    ASSERT_FALSE(clicked.has_value()) << extents.x << "," << extents.y << ": " << clicked->dump();
    EXPECT_EQ(clicked.error(), "У элемента нет координат на экране (скрыт или свёрнут): нажать мышью нельзя");
  }
  // Checked once after the loop, so a single stray pointer move in one of the four cases is enough
  // to fail.
  EXPECT_TRUE(input.log().empty());
  auto found = tool("ui_find", Json{{"name", "Картинка"}});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_FALSE(found->at("elements").empty());
  EXPECT_FALSE(found->at("elements")[0].contains("click_x")) << found->dump();
}

TEST_F(UiTest, ActionErrors) {
  // Unlike role names, action names are compared exactly: "Invoke" is unknown although "invoke" is
  // valid.
  EXPECT_EQ(tool("ui_click", Json{{"element_id", "4"}, {"action", "Invoke"}}).error(),
            "Действие «Invoke» неизвестно: invoke, toggle, select, expand, collapse, focus, click");
  // A label cannot be expanded, so the tool falls back to a mouse click. Element 5 has no extents,
  // so that fallback ends in the error about missing coordinates.
  EXPECT_EQ(tool("ui_click", Json{{"element_id", "5"}, {"action", "expand"}}).error(),
            "У элемента нет координат на экране (скрыт или свёрнут): нажать мышью нельзя");
  // A string returned from the hook makes the request fail with that text, which the tool passes
  // on after its own prefix. Other requests still succeed.
  accessibility.on_action([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("focus")) return "Operation not supported (org.a11y.Error)";
    return std::nullopt;
  });
  EXPECT_EQ(tool("ui_click", Json{{"element_id", "4"}, {"action", "focus"}}).error(),
            "SetFocus отказал: Operation not supported (org.a11y.Error)");
  // With neither enabled nor sensitive set, the element counts as disabled, and the error names it
  // so the caller knows which control to wait for.
  accessibility.node(path("4")).facts.states = 0;
  EXPECT_EQ(tool("ui_click", Json{{"element_id", "4"}}).error(),
            "Элемент «Нажми меня» недоступен (disabled): нажать нельзя, пока программа его не включит");
  EXPECT_EQ(tool("ui_click", Json{{"element_id", ""}}).error(), "Нужен element_id из ui_tree или ui_find");
}

TEST_F(UiTest, ACollapsedComboBoxExpandsThroughItsActionAndAnOpenOneIsLeftOpen) {
  auto opened = tool("ui_click", Json{{"element_id", "9"}, {"action", "expand"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->at("action"), "expand");
  EXPECT_EQ(accessibility.actions().size(), 1u);
  // Whether the combo is open is read from its menu, so showing the menu is what changes the
  // state. The second expand must then send no request, and the count of actions stays at 1,
  // because pressing again could close the combo.
  accessibility.node(path("20")).facts.states = states({AccessibleState::enabled, AccessibleState::showing});
  auto again = tool("ui_click", Json{{"element_id", "9"}, {"action", "expand"}});
  EXPECT_EQ(again->at("element")["expanded"], true);
  EXPECT_EQ(accessibility.actions().size(), 1u);
}

TEST_F(UiTest, SetValueChecksBeforeItWrites) {
  // An empty string is a valid value that clears the field, while a missing value is an error. The
  // recorded line therefore ends in a blank with nothing after it.
  auto set = tool("ui_set_value", Json{{"element_id", "6"}, {"value", ""}});
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->at("action"), "set_value");
  EXPECT_EQ(accessibility.actions().back(), "text " + path("6") + " ");
  EXPECT_EQ(
      tool("ui_set_value", Json{{"element_id", "4"}, {"value", "x"}}).error(),
      "Элемент «Нажми меня» не принимает значение напрямую (нет ValuePattern): нажми его ui_click с action focus и "
      "введи текст keyboard_type");
  // The field is now both disabled and not editable, and the disabled error wins. Below, enabled
  // is added back while editable stays off, which gives the read-only error instead.
  accessibility.node(path("6")).facts.states = states({AccessibleState::showing});
  EXPECT_EQ(tool("ui_set_value", Json{{"element_id", "6"}, {"value", "x"}}).error(),
            "Поле «Поле ввода» недоступно (disabled): значение поставить нельзя, пока программа его не включит");
  accessibility.node(path("6")).facts.states = states({AccessibleState::enabled, AccessibleState::showing});
  EXPECT_EQ(tool("ui_set_value", Json{{"element_id", "6"}, {"value", "x"}}).error(),
            "Поле «Поле ввода» только для чтения: значение поставить нельзя");
  // The field is still read-only at this point, yet the missing argument is what gets reported, so
  // arguments are checked before the element's state.
  EXPECT_EQ(tool("ui_set_value", Json{{"element_id", "6"}}).error(),
            "Нужен value — текст, который нужно поставить в поле");
}

TEST_F(UiTest, TheTextOfAWindowIsGatheredFromItsNamesWithoutConsecutiveRepeats) {
  // This second "Груша" is separated from the list's own by other lines, so it stays in the text:
  // only neighbouring repeats are dropped.
  accessibility.add(path("40"), path("2"), facts("label", "Груша", states(kUsable)));
  auto text = tool("ui_read_text", Json{{"max_chars", 50}});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->at("source"), "names");
  // The field contributes its value "abc" and not its name, and the names of the window, the list
  // and the combo box do not appear. The result is 62 characters long and is still not marked as
  // truncated, so a max_chars as small as 50 is not applied literally.
  EXPECT_EQ(text->at("text"), "Нажми меня\nabc\nФлажок\nЯблоко\nГруша\nКрасный\nЕщё не нажато\nГруша");
  EXPECT_EQ(text->at("truncated"), false);
  EXPECT_EQ(text->at("element")["role"], "window");
  // This node directly follows the other added label with the same name, so the text must still
  // end in a single "Груша".
  accessibility.add(path("41"), path("2"), facts("label", "Груша", states(kUsable)));
  EXPECT_EQ(tool("ui_read_text", Json::object())->at("text").get<std::string>().ends_with("Ещё не нажато\nГруша"),
            true);
}

TEST_F(UiTest, TheToolSaysWhatIsMissingFirst) {
  EXPECT_EQ(ui_automation_tool(services, "ui_tree", Json::object()).error(), "Нужен window_id окна из list_windows");
  // The id must be a JSON number. The string "77" is treated like a missing id, although a window
  // 77 exists.
  EXPECT_EQ(ui_automation_tool(services, "ui_tree", Json{{"window_id", "77"}}).error(),
            "Нужен window_id окна из list_windows");
  EXPECT_EQ(tool("ui_tree", Json{{"window_id", 5}}).error(), "Окно больше не существует. Вызови list_windows заново");
  // The kind of failure separates a badly formed call from a well-formed one that names a window
  // which is gone.
  EXPECT_EQ(ui_automation_tool(services, "ui_tree", Json::object()).error().kind(), base::FailureKind::arguments);
  EXPECT_EQ(tool("ui_tree", Json{{"window_id", 5}}).error().kind(), base::FailureKind::not_found);
  // The window exists, but no application with process id 999 is registered, so the error is about
  // the program and not about the window.
  windows.set_windows({make_window(78, "other", "Другое", {0, 0, 100, 100}, 999)});
  EXPECT_EQ(tool("ui_tree", Json{{"window_id", 78}}).error(),
            "Окно не отдаёт дерево доступности: программа окна не зарегистрирована на шине доступности (AT-SPI)");
  accessibility.set_unavailable("шина доступности не запущена");
  // The helper asks for window 77, which is no longer in the list, and the answer is still about
  // the bus: its availability is checked before the window is looked up.
  EXPECT_EQ(tool("ui_tree", Json::object()).error(), "UI Automation недоступна: шина доступности не запущена");
}

TEST_F(UiTest, ARecreatedWindowAnswersWithItsNewIdAndTheNoteFirst) {
  (void)window_list_entries(services);  // the model saw window 77
  // Class, title, frame and process are the same as before and only the id differs. The call below
  // still sends 77 and must be carried out on window 88.
  windows.set_windows({make_window(88, "nivora-ui-fixture", "Fixture", {0, 0, 480, 520}, 4242)});
  auto clicked = tool("ui_click", Json{{"element_id", "4"}});
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ(clicked->at("window_id"), 88);
  // Two notes are joined here: the one about the new window id comes first, and the usual advice
  // after a click follows it.
  EXPECT_TRUE(clicked->at("note").get<std::string>().starts_with("Окно 77 пересоздано программой"));
  EXPECT_TRUE(
      clicked->at("note").get<std::string>().ends_with(". Перечитай окно (ui_tree) и убедись, что состояние "
                                                       "изменилось, прежде чем считать нажатие удачным"));
}

// GTK4 (gnome-calculator): roles only its numbers name alike, controls eight unnamed containers
// deep, usable widgets marked sensitive and not enabled, positions inside the window.
TEST_F(UiTest, AGtk4WindowIsReadAndOperatedAtTheDefaultDepth) {
  // The window measures 365 by 496 while its frame element below measures 355 by 486. Half of each
  // difference, 5 pixels, is the margin used to turn positions inside the window into screen
  // positions.
  auto window = make_window(90, "gnome-calculator", "Calculator", {457, 276, 365, 496}, 5151);
  window.content = platform::WindowFrame{457, 276, 365, 496};
  windows.set_windows({window});
  accessibility.add_application(path("g0"), 5151);
  accessibility.add(path("g0"), std::nullopt, facts("application", "gnome-calculator", 0));
  // Enabled is left out on purpose: the button must count as enabled through sensitive alone.
  const auto sensitive = states({AccessibleState::sensitive, AccessibleState::showing, AccessibleState::visible});
  accessibility.add(path("g1"), path("g0"),
                    facts("frame", "Calculator", sensitive, {}, {}, AccessibleExtents{0, 0, 355, 486}));
  std::string parent = path("g1");
  for (int level = 2; level <= 8; ++level) {
    const std::string child = path("g" + std::to_string(level));
    // The containers add no levels, so the button at the bottom has depth 1 and is reached with no
    // depth argument. Level 6 shows that a filler adds none even when it has a name, whereas named
    // panels do count as levels.
    accessibility.add(child, parent, facts(level == 6 ? "filler" : "panel", level == 6 ? "AdwLeaflet" : "", sensitive));
    parent = child;
  }
  accessibility.add(path("g9"), parent,
                    facts("push button", "7 7", sensitive, {}, {"click"}, AccessibleExtents{16, 288, 55, 40}));
  auto tree = ui_automation_tool(services, "ui_tree", Json{{"window_id", 90}, {"roles", {"button"}}});
  ASSERT_TRUE(tree.has_value()) << tree.error();
  ASSERT_EQ(tree->at("count"), 1) << tree->dump();
  const Json& seven = tree->at("elements")[0];
  EXPECT_EQ(seven["enabled"], true);
  EXPECT_EQ(seven["depth"], 1);
  // The window's inside is 5 pixels in on every side: the toolkit's window element is smaller.
  EXPECT_EQ(seven["click_x"], 457 + 5 + 16 + 27.5);
  EXPECT_EQ(seven["click_y"], 276 + 5 + 288 + 20);
  // The id is taken from the reply because a path ending in "g9" is not numeric, so its id is not
  // simply the tail.
  auto pressed = ui_automation_tool(services, "ui_click", Json{{"window_id", 90}, {"element_id", seven["element_id"]}});
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  EXPECT_EQ(accessibility.actions(), (std::vector<std::string>{"action " + path("g9") + " 0"}));
}

// zenity's forms: fields without names, their labels beside them and no relation between the two.
TEST_F(UiTest, AnUnnamedFieldTakesTheNameOfItsLabel) {
  // The label 61 ends at x = 538 + 28 = 566, 16 pixels left of this field and on the same row. The
  // label 62 starts 40 pixels lower, so position alone has to pick "Имя".
  auto field = facts("text", "", states(kUsable), {"EditableText", "Text"}, {}, AccessibleExtents{582, 488, 168, 34});
  accessibility.add(path("60"), path("2"), field);
  accessibility.add(path("61"), path("2"),
                    facts("label", "Имя", states(kUsable), {}, {}, AccessibleExtents{538, 488, 28, 34}));
  accessibility.add(path("62"), path("2"),
                    facts("label", "Фамилия", states(kUsable), {}, {}, AccessibleExtents{538, 528, 60, 34}));
  // This field lies far from both labels, so only the labelled_by relation can give it the name
  // "Фамилия".
  auto linked = facts("text", "", states(kUsable), {"EditableText", "Text"}, {}, AccessibleExtents{900, 900, 100, 30});
  linked.labelled_by = std::vector<AccessibleRef>{{std::string(platform::FakeAccessibility::kBus), path("62")}};
  accessibility.add(path("63"), path("2"), linked);
  // The role is needed to leave out the label itself, which carries the same name as the field.
  auto found = tool("ui_find", Json{{"name", "Имя"}, {"role", "edit"}});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"60"}));
  EXPECT_EQ(found->at("elements")[0]["name"], "Имя");
  auto by_relation = tool("ui_find", Json{{"name", "Фамилия"}, {"role", "edit"}});
  EXPECT_EQ(ids(*by_relation), (std::vector<std::string>{"63"}));
}

// A zenity combo box: the selection of its popup menu only highlights an item, the combo's own
// selection chooses it; a selection that does not take is an error.
TEST_F(UiTest, AComboItemIsChosenThroughTheComboAndOnlyASelectionThatTookIsReported) {
  auto& item = accessibility.node(path("21"));
  item.facts.states = states({AccessibleState::sensitive, AccessibleState::selectable});
  accessibility.on_action([this](const std::string& line) -> std::optional<std::string> {
    // The fake reacts to a selection on combo 9 and ignores one made on its popup menu 20.
    // Choosing through the menu would therefore leave the combo without a selected child.
    if (line == "select " + path("9") + " 0") accessibility.set_selected_child(path("9"), path("21"));
    return std::nullopt;
  });
  auto chosen = tool("ui_click", Json{{"element_id", "21"}, {"action", "select"}});
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(accessibility.actions().front(), "select " + path("9") + " 0");
  // The combo has no text of its own in this tree. What it reads as is the name of its selected
  // child, and the source is "value" accordingly.
  auto value = tool("ui_read_text", Json{{"element_id", "9"}});
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->at("text"), "Красный");
  EXPECT_EQ(value->at("source"), "value");

  // A list whose program ignores the request.
  accessibility.on_action([](const std::string&) { return std::nullopt; });
  auto ignored = tool("ui_click", Json{{"element_id", "14"}, {"action", "select"}});
  ASSERT_FALSE(ignored.has_value()) << ignored->dump();
  EXPECT_TRUE(ignored.error().starts_with("Select отказал: программа не выбрала")) << ignored.error();
}

// A GTK file list: the file's name is a cell inside its row's cell, the list's selection refuses
// tables of several columns, and the cell's actions expand, edit or open the row.
TEST_F(UiTest, ACellIsSelectedThroughItsRowsTableAndNeverByOpeningIt) {
  accessibility.add(path("70"), path("2"), facts("table", "Files", states(kUsable), {"Selection"}));
  // The outer cell is the direct child of the table and stands for the row, so the selection uses
  // its index, 0. The named cell inside it is not a child of the table.
  accessibility.add(path("71"), path("70"), facts("table cell", "", states(kUsable)));
  const auto cell = states({AccessibleState::sensitive, AccessibleState::showing, AccessibleState::selectable});
  accessibility.add(path("72"), path("71"),
                    facts("table cell", "бета.txt", cell, {}, {"Expand or contract", "Edit", "Activate"}));
  accessibility.on_action([](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("select")) return "Operation not supported";
    return std::nullopt;
  });
  auto refused = tool("ui_click", Json{{"element_id", "72"}, {"action", "select"}});
  ASSERT_FALSE(refused.has_value()) << refused->dump();
  // Exactly one request is recorded: after the refusal the tool must not fall back to the cell's
  // own actions, which could edit or open the file.
  EXPECT_EQ(accessibility.actions(), (std::vector<std::string>{"select " + path("70") + " 0"}));
  // The table now accepts the row, and the inner cell is marked as selected, since that is the
  // element the tool checks and returns.
  accessibility.on_action([this](const std::string& line) -> std::optional<std::string> {
    if (line == "select " + path("70") + " 0") {
      *accessibility.node(path("72")).facts.states |= std::uint64_t{1}
                                                      << static_cast<unsigned>(AccessibleState::selected);
    }
    return std::nullopt;
  });
  auto chosen = tool("ui_click", Json{{"element_id", "72"}, {"action", "select"}});
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->at("element")["selected"], true);
}

TEST(UiWindows, TheWindowElementIsTheProgramsFrameOfTheSameTitleElseTheClosestOne) {
  platform::FakeAccessibility bus;
  bus.add_application(path("root"), 10);
  bus.add(path("root"), std::nullopt, facts("application", "app", 0));
  bus.add(path("1"), path("root"), facts("frame", "Один", 0, {}, {}, AccessibleExtents{0, 0, 100, 100}));
  bus.add(path("2"), path("root"), facts("frame", "Два", 0, {}, {}, AccessibleExtents{500, 0, 300, 200}));
  bus.add(path("3"), path("root"), facts("frame", "Два", 0, {}, {}, AccessibleExtents{0, 400, 300, 200}));
  // The title decides although the given rectangle is far smaller than the frame. With two frames
  // titled "Два", the rectangle picks the nearer one, and with no matching title the nearest frame
  // of the program is taken.
  EXPECT_EQ(window_element(bus, {10, "Один", {5, 5, 10, 10}})->path, path("1"));
  EXPECT_EQ(window_element(bus, {10, "Два", {0, 390, 300, 220}})->path, path("3"));
  EXPECT_EQ(window_element(bus, {10, "Нет", {490, 0, 300, 200}})->path, path("2"));
  // Process 11 has no registered application, so a matching title in another program is not
  // accepted.
  EXPECT_FALSE(window_element(bus, {11, "Один", {}}).has_value());
}

}  // namespace
}  // namespace nivora::computer
