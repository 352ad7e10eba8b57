// UI language: parsing, the saved file, set_ui_locale writing and tracing once per change, OS tags.
#include <gtest/gtest.h>

#include <map>

#include "src/core_services/ui_locale.hpp"
#include "tests/core_services/app_fixture.hpp"
#include "tests/core_services/trace_log.hpp"

namespace nivora::core_services {
namespace {

// Checks the interface language from parsing text to the file and trace lines a change leaves
// behind, then how system locale names become a language tag. Plain tests call the functions
// directly; fixture tests go through the saved file or the app's commands. The current language
// outlives a single test, so both fixtures reset it to Russian before each one.
TEST(UiLocaleParse, OnlyATrimmedEnIgnoringCaseIsEnglish) {
  const std::pair<const char*, UiLocale> cases[] = {
      {"en", UiLocale::en},    {"  EN \n", UiLocale::en}, {"\u00a0En\u3000", UiLocale::en},
      {"en-US", UiLocale::ru}, {"eng", UiLocale::ru},     {"english", UiLocale::ru},
      {"", UiLocale::ru},      {"ru", UiLocale::ru},      {"fr", UiLocale::ru},
      {"e n", UiLocale::ru},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ui_locale(text), expected) << '"' << text << '"';
}

TEST(UiLocaleTexts, EveryKeyHasBothLanguages) {
  EXPECT_EQ(native_text(NativeText::app_name, UiLocale::ru), "НИВОРА");
  EXPECT_EQ(native_text(NativeText::app_name, UiLocale::en), "NIVORA");
  EXPECT_EQ(native_text(NativeText::pick_save_location, UiLocale::ru), "Куда сохранить файл");
  EXPECT_EQ(native_text(NativeText::pick_working_folder, UiLocale::en), "Choose a working folder");
  // The range ends at microphone_fallback, so a key declared after it is not checked until this
  // bound moves.
  for (int key = 0; key <= static_cast<int>(NativeText::microphone_fallback); ++key) {
    EXPECT_FALSE(native_text(static_cast<NativeText>(key), UiLocale::ru).empty()) << key;
    EXPECT_FALSE(native_text(static_cast<NativeText>(key), UiLocale::en).empty()) << key;
  }
}

class UiLocaleFileTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // Has to run first: it gives the test its own folder, where the file removed below is looked
    // up.
    TempHomeTest::SetUp();
    apply_ui_locale("ru");
    std::filesystem::remove(data_file("ui-locale"));
  }
};

TEST_F(UiLocaleFileTest, LoadingTheSavedFile) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    UiLocale before;
    UiLocale after;
  };
  // Text that names no supported language selects Russian, as "fr" does from English. Empty or
  // blank content, invalid UTF-8 and a missing file all keep the language that was set before.
  // Those rows start from English, because starting from Russian could not tell "kept" from "fell
  // back".
  const Case cases[] = {
      {"En\n", UiLocale::ru, UiLocale::en},
      {"fr", UiLocale::en, UiLocale::ru},
      {"", UiLocale::en, UiLocale::en},
      {" \t\n", UiLocale::en, UiLocale::en},
      {"\xff"
       "en",
       UiLocale::en, UiLocale::en},
      {std::nullopt, UiLocale::en, UiLocale::en},
      {"ru", UiLocale::en, UiLocale::ru},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    apply_ui_locale(ui_locale_code(c.before));
    if (c.content) {
      write(data_file("ui-locale"), *c.content);
    } else {
      std::filesystem::remove(data_file("ui-locale"));
    }
    load_ui_locale();
    EXPECT_EQ(current_ui_locale(), c.after);
  }
}

class SetUiLocaleTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    apply_ui_locale("ru");
  }
};

TEST_F(SetUiLocaleTest, WritesAndTracesOncePerChange) {
  // The log is shared by the whole run, so only the growth over this starting count says anything
  // about this test.
  const auto traced_en = test::count_trace_lines_ending("-- i18n: язык интерфейса: en");
  ASSERT_EQ(call("set_ui_locale", {{"locale", " EN "}}).value(), Json());
  EXPECT_EQ(current_ui_locale(), UiLocale::en);
  EXPECT_EQ(read(data_file("ui-locale")), "en");
  EXPECT_FALSE(std::filesystem::exists(data_file("ui-locale.tmp")));

  // The same language again: no write, no trace.
  write(data_file("ui-locale"), "sentinel");
  ASSERT_EQ(call("set_ui_locale", {{"locale", "en"}}).value(), Json());
  // A second write would have replaced the marker text with "en".
  EXPECT_EQ(read(data_file("ui-locale")), "sentinel");
  EXPECT_EQ(test::count_trace_lines_ending("-- i18n: язык интерфейса: en"), traced_en + 1);

  // "en-US" parses as Russian, which differs from the current English, so this call counts as a
  // change and overwrites the marker.
  ASSERT_EQ(call("set_ui_locale", {{"locale", "en-US"}}).value(), Json());
  EXPECT_EQ(current_ui_locale(), UiLocale::ru);
  EXPECT_EQ(read(data_file("ui-locale")), "ru");
}

TEST_F(SetUiLocaleTest, AFailedWriteIsTracedAndTheLanguageStillChanges) {
  std::filesystem::create_directories(data_file("ui-locale"));  // a folder where the file should be
  ASSERT_EQ(call("set_ui_locale", {{"locale", "en"}}).value(), Json());
  EXPECT_EQ(current_ui_locale(), UiLocale::en);
  const auto lines = test::trace_lines();
  // The failed save is traced first and the language change after it, so the two newest lines are
  // checked by position.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("-- i18n: язык не сохранён: "), std::string::npos) << lines[lines.size() - 2];
  EXPECT_NE(lines.back().find("-- i18n: язык интерфейса: en"), std::string::npos);
}

TEST_F(SetUiLocaleTest, ARefusedArgumentChangesNothing) {
  const auto refused = call("set_ui_locale", {{"locale", 5}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("invalid args `locale` for command `set_ui_locale`"));
  EXPECT_EQ(current_ui_locale(), UiLocale::ru);
}

TEST(OsLanguageTag, NormalisesAndSkipsNamesThatAreNoTag) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> tag;
  };
  // The first usable name wins. In the fifth row C, POSIX and c.UTF-8 are passed over, as are the
  // names with "!" or a space, leaving de_DE to become de-DE. Names that are empty once the suffix
  // and outer hyphens go give no tag.
  const Case cases[] = {
      {{"sr_Latn_RS@latin"}, "sr-Latn-RS"},
      {{"en-US.UTF-8"}, "en-US"},
      {{"-ru-"}, "ru"},
      {{" ru_RU.UTF-8 "}, "ru-RU"},
      {{"C", "POSIX", "c.UTF-8", "ru_RU!", "en US", "de_DE"}, "de-DE"},
      {{"", "--", "@euro"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_ui_locale(c.names), c.tag) << testing::PrintToString(c.names);
}

TEST(OsLanguageTag, ReadsLanguageListThenLcAllLcMessagesLang) {
  // LANGUAGE is split at colons and its empty entry dropped; LC_MESSAGES is set but empty, so it
  // adds nothing.
  std::map<std::string, std::string> env{
      {"LANGUAGE", "uk:ru::en"}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", ""}, {"LANG", "fr_FR.UTF-8"}};
  auto reader = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(detect_os_language(reader), (std::vector<std::string>{"uk", "ru", "en", "de_DE.UTF-8", "fr_FR.UTF-8"}));
  // The reader holds env by reference and sees the new map.
  env = {{"LANG", "C.UTF-8"}};
  EXPECT_EQ(resolve_ui_locale(detect_os_language(reader)), std::nullopt);
}

// The other three variables are read before LANG, so values from the machine running the test
// would otherwise decide the answer.
TEST_F(SetUiLocaleTest, SystemLocaleAnswersTheTagOrNull) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(call("system_locale").value(), "ru-RU");
  ::setenv("LANG", "C", 1);
  EXPECT_EQ(call("system_locale").value(), Json());
}

}  // namespace
}  // namespace nivora::core_services
