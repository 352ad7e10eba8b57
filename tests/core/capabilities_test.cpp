// Window grants: who may call what, and the two refusal texts.
#include <gtest/gtest.h>

#include "src/core/capabilities.hpp"
#include "tests/core/test_config.hpp"

namespace nivora {
namespace {

// Checks how a window label, a command key and a page origin lead to a verdict. grants() parses
// the command table and the capability document once, on first use, and the tests share the
// result. The table must come first because Capabilities::from_json resolves permissions against
// it. Table-driven cases send label and key through check() with the app origin, while the other
// tests cover the granted sets, a foreign origin, the refusal texts and a bad document.
const Capabilities& grants() {
  static const CommandTable table = *CommandTable::from_json(test::config("commands.json"));
  static const Capabilities caps = *Capabilities::from_json(test::config("capabilities.json"), table);
  return caps;
}

struct GrantCase {
  const char* label;
  const char* key;
  Capabilities::Verdict verdict;
};

class Grants : public ::testing::TestWithParam<GrantCase> {};

TEST_P(Grants, DecideByWindowLabel) {
  const auto& c = GetParam();
  EXPECT_EQ(grants().check(c.label, c.key, PageOrigin::app), c.verdict) << c.label << " " << c.key;
}

using V = Capabilities::Verdict;
// The menu commands split between two windows: floating-panel may open and close the menu but not
// pull or resize it, and panel-menu has exactly the reverse. A key that names no command gives
// not_found in a window with grants too, so not_allowed means that the key is known but this
// window lacks it. The agent-browser-1 rows show a label that is refused even system_locale and
// event.emit, which control-overlay may use.
INSTANTIATE_TEST_SUITE_P(Table, Grants,
                         ::testing::Values(GrantCase{"main", "set_ui_locale", V::allowed},
                                           GrantCase{"main", "panel_show_boot", V::allowed},
                                           GrantCase{"floating-panel", "panel_show_boot", V::not_allowed},
                                           GrantCase{"floating-panel", "panel_hide_main", V::not_allowed},
                                           GrantCase{"floating-panel", "launch_probe", V::not_allowed},
                                           GrantCase{"floating-panel", "panel_menu_pull", V::not_allowed},
                                           GrantCase{"floating-panel", "panel_menu_resize", V::not_allowed},
                                           GrantCase{"panel-menu", "panel_menu_pull", V::allowed},
                                           GrantCase{"panel-menu", "panel_menu_resize", V::allowed},
                                           GrantCase{"floating-panel", "panel_menu_open", V::allowed},
                                           GrantCase{"floating-panel", "panel_menu_close", V::allowed},
                                           GrantCase{"panel-menu", "panel_menu_open", V::not_allowed},
                                           GrantCase{"panel-menu", "panel_menu_close", V::not_allowed},
                                           GrantCase{"control-overlay", "system_locale", V::allowed},
                                           GrantCase{"control-overlay", "event.emit", V::allowed},
                                           GrantCase{"control-overlay", "api_request", V::not_allowed},
                                           GrantCase{"agent-browser-1", "system_locale", V::not_allowed},
                                           GrantCase{"agent-browser-1", "event.emit", V::not_allowed},
                                           GrantCase{"main", "open_path", V::allowed},
                                           GrantCase{"floating-panel", "open_path", V::allowed},
                                           GrantCase{"floating-panel", "open_path_with", V::not_allowed},
                                           GrantCase{"floating-panel", "show_path_in_folder", V::not_allowed},
                                           GrantCase{"main", "no_such_command", V::not_found},
                                           GrantCase{"floating-panel", "no_such_command", V::not_found}));

TEST(Grants, PerWindowCounts) {
  auto count_commands = [](const char* label) {
    std::size_t n = 0;
    // Only keys without a dot count as commands. For control-overlay, system_locale adds 1 and
    // event.emit adds 0, which gives the 1 expected below even though both are granted.
    for (const auto& key : grants().granted(label)) n += key.find('.') == std::string::npos ? 1 : 0;
    return n;
  };
  // These numbers move with the configuration: main's 130 is also the size of the command table,
  // so a new command granted to main changes both this test and the table's own count.
  EXPECT_EQ(count_commands("main"), 130u);
  EXPECT_EQ(count_commands("floating-panel"), 30u);
  EXPECT_EQ(count_commands("panel-menu"), 4u);
  EXPECT_EQ(count_commands("control-overlay"), 1u);
  // This looks at the whole granted set and not the filtered count, so a dotted key such as
  // event.emit would fail it too.
  EXPECT_TRUE(grants().granted("agent-browser-7").empty());
}

// The main window is granted this command for app pages, so the foreign origin alone turns the
// verdict to not_allowed.
TEST(Grants, PagesOutsideTheAppOriginGetNothing) {
  EXPECT_EQ(grants().check("main", "system_locale", PageOrigin::foreign), V::not_allowed);
}

TEST(Grants, RefusalTexts) {
  EXPECT_EQ(Capabilities::refusal(V::not_allowed, "panel_show_boot"), "Command panel_show_boot not allowed by ACL");
  EXPECT_EQ(Capabilities::refusal(V::not_found, "nope_nope_x"), "Command nope_nope_x not found");
}

// A permission that matches no command must make from_json fail as a whole; dropping it quietly
// would hide a misspelt grant. The document is a local copy, so the added entry does not reach the
// shared grants().
TEST(Grants, UnknownPermissionsFailTheBuild) {
  const auto table = *CommandTable::from_json(test::config("commands.json"));
  auto document = test::config("capabilities.json");
  document["windows"][1]["permissions"].push_back("allow-no-such-command");
  EXPECT_FALSE(Capabilities::from_json(document, table).has_value());
}

}  // namespace
}  // namespace nivora
