// Window records, the registry of listed ids, re-identification of re-created windows and focus.
#include "src/computer/window_records.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using testing::ComputerTest;
using testing::make_window;

// Covers how platform windows become records and JSON, and how an id given out earlier is turned
// back into a live window. Records of listed windows go into a registry; resolving an id looks at
// the current list and, if the id is gone, uses the remembered record to find the one window that
// replaced it. Focusing starts from such a record and looks the window up once more before
// activating it. The registry tests depend on recording before resolving.
TEST(WindowRecords, LayerAndScreenStateFollowTitleHelperAndMinimised) {
  auto untitled = make_window(1, "xterm", std::nullopt);
  auto helper = make_window(2, "gimp", "Инструменты");
  helper.tool_window = true;
  auto minimised = make_window(3, "gedit", "Документ");
  minimised.minimized = true;
  EXPECT_EQ(window_info(untitled, 1.0).layer, 1);
  EXPECT_EQ(window_info(helper, 1.0).layer, 1);
  // Being minimised changes only the screen state: a titled window keeps layer 0, while a missing
  // title or the helper flag gives layer 1.
  EXPECT_EQ(window_info(minimised, 1.0).layer, 0);
  EXPECT_FALSE(window_info(minimised, 1.0).on_screen);
  const Json json = window_info_json(window_info(untitled, 2.0));
  EXPECT_TRUE(json["title"].is_null());
  EXPECT_EQ(json["bounds"], (Json{{"x", 50.0}, {"y", 50.0}, {"width", 200.0}, {"height", 150.0}}));
  EXPECT_EQ(json["app"], "xterm");
}

TEST(WindowRecords, TitlesThatAreNoValidUtf8AreMendedForTheReply) {
  // Neither byte can occur in UTF-8. Each one becomes its own replacement character, so two bad
  // bytes give two marks.
  auto broken = make_window(1, "xterm", std::string("Bad \xff\xfe title"));
  const auto info = window_info(broken, 1.0);
  EXPECT_EQ(info.title, "Bad \uFFFD\uFFFD title");
  // Dumping JSON throws on a string that is not valid UTF-8, so the mending has to happen before
  // the record reaches the reply.
  EXPECT_NO_THROW((void)window_info_json(info).dump());
}

WindowInfo listed(std::uint32_t id, std::string app, std::optional<std::string> title, std::uint32_t pid,
                  bool on_screen = true) {
  WindowInfo w;
  w.window_id = id;
  w.app = std::move(app);
  w.title = std::move(title);
  w.pid = pid;
  // Reads the member, since the parameter has been moved from by now. The layer follows the title
  // as in `window_info`.
  w.layer = w.title ? 0 : 1;
  w.on_screen = on_screen;
  return w;
}

// The program name must match in every case. A remembered title must match too, and then a new
// process is accepted: pid 7 may become 8. Without a remembered title the pid decides, so 400 is
// found under pid 7 but not under 9. Two equal candidates give an error instead of a guess.
TEST(WindowRecords, ARecreatedWindowIsFoundAgainOnlyWhenItIsTheOneCandidate) {
  const std::string not_found = "Окно 100 не найдено. Вызови list_windows заново: id меняются";
  struct Case {
    const char* what;
    WindowInfo remembered;
    std::vector<WindowInfo> now;
    // Empty means that resolving must fail with the not-found text.
    std::optional<std::uint32_t> found;
  } cases[] = {
      {"same pid and title", listed(100, "gedit", "Отчёт", 7), {listed(200, "gedit", "Отчёт", 7)}, 200},
      {"two equal windows",
       listed(100, "gedit", "Отчёт", 7),
       {listed(200, "gedit", "Отчёт", 7), listed(201, "gedit", "Отчёт", 7)},
       std::nullopt},
      {"new process, same title", listed(100, "gedit", "Отчёт", 7), {listed(300, "gedit", "Отчёт", 8)}, 300},
      {"other program", listed(100, "gedit", "Отчёт", 7), {listed(300, "kate", "Отчёт", 7)}, std::nullopt},
      {"untitled, same pid on screen", listed(100, "gedit", std::nullopt, 7), {listed(400, "gedit", "Новое", 7)}, 400},
      {"untitled, other pid", listed(100, "gedit", std::nullopt, 7), {listed(400, "gedit", "Новое", 9)}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so that a record left by an earlier row cannot help to find
    // a window.
    WindowRegistry registry;
    registry.record(std::span(&c.remembered, 1));
    auto resolved = resolve_window_id(100, c.now, registry);
    if (!c.found) {
      EXPECT_EQ(resolved.error(), not_found) << c.what;
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << c.what;
    EXPECT_EQ(resolved->window.window_id, *c.found) << c.what;
    // The caller still holds the old id, so a replacement always comes with a note naming the new
    // one.
    ASSERT_TRUE(resolved->note.has_value());
  }
  WindowRegistry registry;
  const auto old = listed(100, "gedit", "Отчёт", 7);
  registry.record(std::span(&old, 1));
  const auto now = listed(200, "gedit", "Отчёт", 7);
  EXPECT_EQ(*resolve_window_id(100, std::span(&now, 1), registry)->note,
            "Окно 100 пересоздано программой; это то же окно «Отчёт» (gedit), его новый id — 200. Дальше используй "
            "новый id");
  // Id 200 was never recorded, but it is in the current list, which is enough; nothing was
  // replaced, so there is no note.
  EXPECT_FALSE(resolve_window_id(200, std::span(&now, 1), registry)->note.has_value());
  // An id that is neither listed nor remembered gets the same text as an ambiguous one.
  EXPECT_EQ(resolve_window_id(555, std::span(&now, 1), registry).error(),
            "Окно 555 не найдено. Вызови list_windows заново: id меняются");
}

TEST(WindowRecords, TheRegistryForgetsEverythingOnceItHoldsMoreThan512Ids) {
  WindowRegistry registry;
  std::vector<WindowInfo> many;
  for (std::uint32_t id = 1; id <= 513; ++id) many.push_back(listed(id, "app", "w", 1));
  registry.record(many);
  // The limit does not cut a batch short: all 513 ids of one call are kept.
  EXPECT_EQ(registry.size(), 513u);
  const auto next = listed(9000, "app", "w", 1);
  registry.record(std::span(&next, 1));
  // The next call finds 513 ids, which is over 512, empties the registry and then stores its own
  // record, leaving one.
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.find(1).has_value());
}

TEST(WindowRecords, TextMatchingIgnoresCaseInAppAndTitle) {
  const auto w = listed(1, "Firefox", "Отчёт за Май", 1);
  EXPECT_TRUE(window_matches_text("отчёт", w));
  EXPECT_TRUE(window_matches_text("firefox", w));
  // An empty query matches everything, even a window without a title.
  EXPECT_TRUE(window_matches_text("", listed(2, "x", std::nullopt, 1)));
  EXPECT_FALSE(window_matches_text("gedit", w));
}

// Adds nothing to the fixture; it gives the focus tests a suite name of their own.
class FocusTest : public ComputerTest {};

TEST_F(FocusTest, FocusActivatesTheWindowFoundAgainAndNaps) {
  windows.set_windows({make_window(5, "gedit", "Документ")});
  ASSERT_TRUE(focus_window_sequence(services, window_info(make_window(5, "gedit", "Документ"), 1.0)).has_value());
  EXPECT_EQ(windows.activations(), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(waits, (std::vector<long long>{40}));
  // Window 6 is not in the live list, so the record alone is not enough to focus it.
  EXPECT_EQ(focus_window_sequence(services, window_info(make_window(6, "gedit", "Нет"), 1.0)).error(),
            "Окно больше не существует. Вызови list_windows заново");
  // Still one activation: the failed request stopped before touching any window.
  EXPECT_EQ(windows.activations().size(), 1u);
}

}  // namespace
}  // namespace nivora::computer
