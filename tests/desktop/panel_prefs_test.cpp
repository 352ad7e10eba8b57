// panel.json: the reading rules, the written form and the cache over the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/desktop/panel_prefs.hpp"
#include "tests/core_services/temp_home.hpp"

namespace nivora::desktop {
namespace {

// Checks the panel preferences at two levels: the conversion between JSON text and PanelPrefs, and
// the store that keeps them in a file. The parser is judged by a table in which std::nullopt means
// the whole text was refused; there is no partial result. The store turns a refused or missing
// file into defaults and answers later loads from its cache, which save replaces.
TEST(PanelPrefs, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<PanelPrefs> expected;
  };
  const PanelPrefs defaults;
  PanelPrefs saved;
  saved.show_in_capture = true;
  // Coordinates are read as they stand: 1.5 must come back unclamped, and the surplus "z" and
  // "other" keys are ignored.
  saved.positions["DP-1:2560x1440"] = NormalizedPosition{0.25, 1.5};
  const Case cases[] = {
      {"{}", defaults},
      {R"({"showInCapture": true, "positions": {"DP-1:2560x1440": {"x": 0.25, "y": 1.5, "z": 1}}, "other": 3})", saved},
      {R"({"positions": {"a:1x1": {"x": 1}}})", std::nullopt},               // y is required
      {R"({"showInCapture": true, "showInCapture": false})", std::nullopt},  // a key twice
      {R"({"positions": {"a:1x1": {"x": 1, "x": 2, "y": 0}}})", std::nullopt},
      {R"({"showInCapture": "yes"})", std::nullopt},
      {R"({"positions": {"a:1x1": {"x": "0", "y": 0}}})", std::nullopt},
      {R"({} x)", std::nullopt},
      {"{\"positions\": {\"\xff\": {\"x\": 0, \"y\": 0}}}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_panel_prefs(c.text), c.expected) << c.text;
}

TEST(PanelPrefs, WrittenPrettyWithWholeNumbersAsFractions) {
  PanelPrefs prefs;
  prefs.positions["unnamed:1920x1080"] = NormalizedPosition{1.0, 0.0};
  // The comparison is exact, so key order, two-space indentation and the lack of a final newline
  // count along with 1.0 and 0.0.
  EXPECT_EQ(serialize_panel_prefs(prefs),
            "{\n  \"showInCapture\": false,\n  \"positions\": {\n    \"unnamed:1920x1080\": {\n      \"x\": 1.0,\n"
            "      \"y\": 0.0\n    }\n  }\n}");
  EXPECT_EQ(panel_prefs_json(PanelPrefs{}).dump(), R"({"showInCapture":false,"positions":{}})");
}

class PanelPrefsStoreTest : public test::TempHomeTest {};

TEST_F(PanelPrefsStoreTest, MissingFileGivesDefaultsAndTheFirstSaveCreatesFolderAndFile) {
  const auto path = root / "config" / "app" / "panel.json";
  PanelPrefsStore store(path);
  EXPECT_EQ(store.load(), PanelPrefs{});
  EXPECT_FALSE(std::filesystem::exists(path));
  PanelPrefs changed;
  changed.show_in_capture = true;
  store.save(changed);
  EXPECT_EQ(parse_panel_prefs(read(path).value_or("")), changed);
  // A second store starts with an empty cache, so this load has to read the file just saved.
  EXPECT_EQ(PanelPrefsStore(path).load(), changed);
}

TEST_F(PanelPrefsStoreTest, AnUnreadableFileIsLeftAloneUntilTheNextSaveAndReadOnce) {
  const auto path = root / "panel.json";
  std::ofstream(path) << R"({"positions": {"a:1x1": {"x": 0.5}}})";
  PanelPrefsStore store(path);
  EXPECT_EQ(store.load(), PanelPrefs{});
  // The cache holds: a changed file is not read again.
  std::ofstream(path) << R"({"showInCapture": true})";
  EXPECT_EQ(store.load(), PanelPrefs{});
}

TEST(PanelPrefsStore, WithoutAFolderChangesHoldForTheRun) {
  PanelPrefsStore store(std::nullopt);
  PanelPrefs changed;
  changed.show_in_capture = true;
  store.save(changed);
  // With no path there is nothing to write, so load must return what save kept in memory.
  EXPECT_EQ(store.load(), changed);
}

}  // namespace
}  // namespace nivora::desktop
