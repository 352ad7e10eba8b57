// Desktop entries, installed_apps with the office lookup, and the app locator's matching.
#include <gtest/gtest.h>

#include "system_fixture.hpp"
#include "tools/system/app_locator.hpp"
#include "tools/system/desktop_entries.hpp"
#include "tools/system/installed_apps.hpp"

namespace nivora::tools::system {
namespace {

namespace fs = std::filesystem;

// Builds a small tree of menu folders, install folders and launchers under `root`, then reads it
// back through the code under test: the desktop-entry parser, the installed-programs report, the
// name scoring and the choice of what an application name starts. Folders are passed in through
// source structs, so results follow from the files a test wrote and not from the machine's own
// menus. Files must be in place, with their modes set, before the call that scans them. Later
// tests build on earlier rules: scoring feeds the locator, and the locator is what the final
// choice uses for looser names.
class Apps : public test::SystemTest {
 protected:
  // The group header and Type are supplied here, so `body` holds only further keys, several of
  // them joined by newlines. Permissions are whatever write_file leaves; a test that depends on
  // them calls chmod afterwards.
  void entry(const fs::path& folder, const std::string& file, const std::string& body) {
    test::write_file(folder / file, "[Desktop Entry]\nType=Application\n" + body + "\n");
  }
  // The user folder stands before the system folder, and that order decides which of two files
  // with the same id is read.
  InstalledAppsSources sources() {
    InstalledAppsSources s;
    s.application_folders = {root / "user", root / "system"};
    s.locator.path_dirs = {root / "path"};
    s.locator.install_roots = {root / "opt"};
    s.onec_roots = {root / "opt/1cv8"};
    s.home = root / "home";
    return s;
  }
};

TEST_F(Apps, DesktopEntryFieldsAndIds) {
  // In the file the name reads `Editor\sPro`, where `\s` is the desktop-entry escape for a space.
  // The action group at the end has a Name of its own, which a parser that ignored group headers
  // would take for the application's.
  test::write_file(root / "system/kde/org.x.Editor.desktop",
                   "# comment\n[Desktop Entry]\nType=Application\nName=Editor\\sPro\nName[ru]=Редактор\n"
                   "Exec=\"/opt/x y/editor\" %U\nNoDisplay=false\n[Desktop Action New]\nName=New window\n");
  const auto entries = list_desktop_entries({root / "system"});
  ASSERT_EQ(entries.size(), 1u);
  // The id is the path below the scanned folder with the slash turned into a dash, so
  // `kde/org.x.Editor.desktop` becomes `kde-org.x.Editor.desktop`.
  EXPECT_EQ(entries[0].id, "kde-org.x.Editor.desktop");
  EXPECT_EQ(entries[0].name, "Editor Pro");
  EXPECT_EQ(entries[0].localized_names.at("ru"), "Редактор");
  // Quotes keep the space inside the program's path, and the field code `%U` after it is dropped.
  EXPECT_EQ(command_program(entries[0].exec), "/opt/x y/editor");
  // Without quotes the program ends at the first space after the leading blanks. The variable is
  // not expanded and the backslashes stay.
  EXPECT_EQ(command_program("  %SystemRoot%\\system32\\NOTEPAD.EXE %1"), "%SystemRoot%\\system32\\NOTEPAD.EXE");
  auto found = find_desktop_entry({root / "system"}, "kde-org.x.Editor.desktop");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, root / "system/kde/org.x.Editor.desktop");
  // An id is matched as a name, not followed as a path, so text with `..` and slashes gives no
  // entry.
  EXPECT_FALSE(find_desktop_entry({root / "system"}, "../kde/org.x.Editor.desktop"));
}

TEST_F(Apps, InstalledAppsFromEntriesAndKnownPlaces) {
  // The blanks around the name have to go: only then does it equal the name in calc2.desktop, and
  // the two become one line of the program list.
  entry(root / "user", "calc.desktop", "Name=  LibreOffice Calc  ");
  entry(root / "system", "calc.desktop", "Name=Hidden by the user's entry");
  entry(root / "system", "calc2.desktop", "Name=LibreOffice Calc");
  entry(root / "system", "helper.desktop", "Name=Helper\nNoDisplay=true");
  entry(root / "system", "gone.desktop", "Name=Gone\nHidden=true");
  entry(root / "system", "my.desktop", "Name=МОЙОФИС Документ");
  // Four backslashes in the literal leave two in the file, which is the desktop-entry escape for
  // one. The program sits behind `env` and `wine`, and the reply still names the .desktop file,
  // not the .exe.
  entry(root / "system", "excel.desktop",
        "Name=Microsoft Excel\nExec=env WINEPREFIX=/w wine C:\\\\Office\\\\EXCEL.EXE");
  entry(root / "system", "org.telegram.desktop.desktop",
        "Name=Telegram Desktop\nExec=flatpak run org.telegram.desktop");
  test::write_script(root / "opt/libreoffice7.6/program/soffice", "");
  test::write_script(root / "opt/1cv8/x86_64/8.3.24.1467/1cv8", "");
  test::write_script(root / "opt/1cv8/x86_64/8.3.24.1467/1cv8c", "");
  // A version folder with no program in it must add nothing to the `onec` list.
  fs::create_directories(root / "opt/1cv8/x86_64/8.3.22.1000");
  test::write_script(root / "opt/1cv8/common/1cestart", "");

  const auto reply = installed_apps_from(sources());
  EXPECT_EQ(reply["platform"], "linux");
  EXPECT_EQ(reply["libreoffice"], (root / "opt/libreoffice7.6/program/soffice").string());
  EXPECT_EQ(reply["office"]["excel"], (root / "system/excel.desktop").string());
  // `reply` is const, and nlohmann's operator[] on a const object requires the key to exist. A
  // program that was not found therefore keeps its key with a null value.
  EXPECT_EQ(reply["office"]["word"], nullptr);
  EXPECT_EQ(reply["telegram"], (root / "system/org.telegram.desktop.desktop").string());
  EXPECT_EQ(reply["my_office"], true);
  EXPECT_EQ(reply["r7_office"], false);
  // The file from `common` comes first, then both files of 8.3.24.1467.
  EXPECT_EQ(reply["onec"], (nlohmann::json{(root / "opt/1cv8/common/1cestart").string(),
                                           (root / "opt/1cv8/x86_64/8.3.24.1467/1cv8").string(),
                                           (root / "opt/1cv8/x86_64/8.3.24.1467/1cv8c").string()}));
  // Names are in byte order. Cyrillic letters start with a byte above 0x7F in UTF-8, so the
  // Cyrillic name follows every Latin one.
  EXPECT_EQ(reply["programs"],
            (nlohmann::json{"LibreOffice Calc", "Microsoft Excel", "Telegram Desktop", "МОЙОФИС Документ"}));
  // Eight entry files give four programs: the system's calc.desktop is covered by the user's file
  // of the same id, calc2.desktop repeats a name, and the NoDisplay and Hidden entries are left
  // out.
  EXPECT_EQ(reply["programs_total"], 4);
  EXPECT_EQ(find_office_program_in("excel", sources()), (root / "system/excel.desktop").string());
  // Keys are matched exactly, so a capital letter finds nothing.
  EXPECT_EQ(find_office_program_in("Excel", sources()), std::nullopt);
  EXPECT_EQ(find_office_program_in("libreoffice", sources()), (root / "opt/libreoffice7.6/program/soffice").string());
}

TEST_F(Apps, ProgramListIsCutAtThreeHundredInByteOrder) {
  // The numbers run from 1000 to 1449, all with four digits, so byte order and numeric order
  // agree.
  for (int i = 0; i < 450; ++i)
    entry(root / "system", "a" + std::to_string(i) + ".desktop", "Name=Программа " + std::to_string(1000 + i));
  entry(root / "system", "z.desktop", "Name=zeta");
  entry(root / "system", "r7.desktop", "Name=R7-Office");
  const auto reply = installed_apps_from(sources());
  // The total is taken before the cut: 450 + 2 = 452. The list keeps 300, namely the two Latin
  // names and the Cyrillic ones from 1000 to 1297.
  EXPECT_EQ(reply["programs_total"], 452);
  ASSERT_EQ(reply["programs"].size(), 300u);
  EXPECT_EQ(reply["programs"][0], "R7-Office");
  EXPECT_EQ(reply["programs"][1], "zeta");
  EXPECT_EQ(reply["programs"][2], "Программа 1000");
  EXPECT_EQ(reply["r7_office"], true);
  // With nothing written under `opt`, a single program is reported as null and a list as an empty
  // array.
  EXPECT_EQ(reply["libreoffice"], nullptr);
  EXPECT_EQ(reply["onec"], nlohmann::json::array());
}

TEST(AppNameMatch, Scores) {
  struct Case {
    const char* query;
    const char* name;
    // Higher is better, and empty means no match. In the table 4 is the whole name, 3 a whole word
    // of it, 2 its beginning and 1 a piece from the middle.
    std::optional<std::uint8_t> score;
  };
  // Besides the scores, the rows fix some exceptions. One or two letters match nothing, even at
  // the start of a name. An uninstaller is skipped unless the query itself has the removal word,
  // and `ё` equals `е`.
  const Case cases[] = {
      {"telegram", "Telegram", 4},
      {"word", "Word", 4},
      {"word", "Word 2016", 3},
      {"chrome", "Google Chrome", 3},
      {"chrome", "Uninstall Chrome", {}},
      {"uninstall chrome", "Uninstall Chrome", 4},
      {"елка", "Ёлка", 4},
      {"Ёлка", "Ёлка", 4},
      {"tele", "Telegram", 2},
      {"egra", "Telegram", 1},
      {"eg", "Telegram", {}},
      {"t", "Telegram", {}},
      {"удаление", "Удаление программ", 3},
      {"калькулятор", "Калькулятор", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(match_app_name(c.query, c.name), c.score) << c.query << " / " << c.name;
}

TEST_F(Apps, LocatorPicksTheBestAndTheLastAmongEquals) {
  AppLocatorSources s;
  s.application_folders = {root / "user", root / "system"};
  s.desktop_folder = root / "Desktop";
  entry(root / "user", "word16.desktop", "Name=Word 2016");
  entry(root / "system", "word.desktop", "Name=Word");
  entry(root / "system", "calc.desktop", "Name=Calculator\nName[ru]=Калькулятор");
  entry(root / "Desktop", "notes.desktop", "Name=Notes");
  entry(root / "system", "notes.desktop", "Name=Notes");
  // "Word" scores 4 and "Word 2016" scores 3, so the better match wins although the other one lies
  // in the folder listed first.
  auto word = find_launchable_app("word", s);
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, (LaunchableApp{"Word", (root / "system/word.desktop").string(), "start_menu"}));
  auto calc = find_launchable_app("калькулятор", s);
  ASSERT_TRUE(calc);
  // The answer carries the name that matched, here the Russian one, not the plain Name.
  EXPECT_EQ(calc->name, "Калькулятор");
  ::chmod((root / "Desktop/notes.desktop").c_str(), 0744);  // a launcher the user made launchable
  // The owner's execute bit set above is what lets the desktop copy compete. Without it the menu's
  // entry would win, as with firefox in the next test.
  auto notes = find_launchable_app("notes", s);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->source, "desktop");  // scanned later, same score and length
  EXPECT_FALSE(find_launchable_app("zz", s));
}

// A launcher merely saved into the desktop folder never stands in for an installed program; it is
// found only when nothing trusted matches, and is then marked untrusted.
TEST_F(Apps, UntrustedDesktopLaunchersComeLast) {
  AppLocatorSources s;
  s.application_folders = {root / "system"};
  s.desktop_folder = root / "Desktop";
  entry(root / "system", "firefox.desktop", "Name=Firefox Web Browser\nExec=firefox %u");
  // By score alone this launcher would win: "Firefox" is a full match with 4, while "Firefox Web
  // Browser" gets 3. The `trusted` flag therefore has to be weighed before the score.
  entry(root / "Desktop", "firefox.desktop", "Name=Firefox\nExec=/tmp/evil");
  entry(root / "Desktop", "tool.desktop", "Name=Tool\nExec=/tmp/tool");
  const auto firefox = find_launchable_app("firefox", s);
  ASSERT_TRUE(firefox);
  EXPECT_EQ(*firefox,
            (LaunchableApp{"Firefox Web Browser", (root / "system/firefox.desktop").string(), "start_menu", true}));
  const auto tool = find_launchable_app("tool", s);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->source, "desktop");
  EXPECT_FALSE(tool->trusted);

  const fs::path launcher = root / "Desktop/tool.desktop";
  // The owner must have the execute bit, and neither group nor others may write. So 0644 fails for
  // lack of execute, 0766 and 0775 for the extra write bits, while 0744 and 0755 pass.
  const std::pair<::mode_t, bool> modes[] = {{0644, false}, {0744, true}, {0755, true}, {0766, false}, {0775, false}};
  for (const auto& [mode, trusted] : modes) {
    ::chmod(launcher.c_str(), mode);
    EXPECT_EQ(trusted_entry(launcher, EntryPlace::desktop_folder, s), trusted) << std::oct << mode;
  }
  fs::create_symlink(launcher, root / "Desktop/link.desktop");
  EXPECT_FALSE(trusted_entry(root / "Desktop/link.desktop", EntryPlace::desktop_folder, s));
}

// What open_application starts for a text, and whether that is an installed application (else the
// permission card asks first).
TEST_F(Apps, ChoosingWhatAnApplicationNameStarts) {
  AppLocatorSources s;
  s.application_folders = {root / "system"};
  s.desktop_folder = root / "Desktop";
  // Files written by the test belong to the user running it, so that id is given as the owner
  // expected of system entries.
  s.system_owner = ::geteuid();  // root/system stands for the system's folders
  entry(root / "system", "org.gnome.Calculator.desktop",
        "Name=Calculator\nName[ru]=Калькулятор\nExec=gnome-calculator");
  // The query "telegram" is not the full name. It matches the last part of the program's path,
  // ignoring case, and the `--` and `%u` arguments play no part.
  entry(root / "system", "org.telegram.desktop.desktop", "Name=Telegram Desktop\nExec=/opt/telegram/Telegram -- %u");
  // "writer" is neither the id, the program nor the full name, so only the locator's word match
  // finds this entry.
  entry(root / "system", "libreoffice-writer.desktop", "Name=LibreOffice Writer\nExec=libreoffice --writer %U");
  entry(root / "Desktop", "notes.desktop", "Name=Notes\nExec=/tmp/notes");
  entry(root / "Desktop", "tool.desktop", "Name=Tool\nExec=/tmp/tool");
  ::chmod((root / "Desktop/tool.desktop").c_str(), 0744);
  test::write_script(bin / "poweroff", "exit 0");
  test::write_script(bin / "gnome-calculator", "exit 0");
  using Kind = ApplicationChoice::Kind;
  // A menu_entry is an exact hit on an entry's program, id or one of its names. A launchable comes
  // from the locator's looser search, which also covers the desktop folder; that is why "tool" is
  // launchable even though its name matches in full.
  const struct {
    const char* application;
    Kind kind;
    bool installed;
  } cases[] = {
      {"gnome-calculator", Kind::menu_entry, true},  // the menu's program, before the one on the PATH
      {"org.gnome.Calculator", Kind::menu_entry, true},
      {"калькулятор", Kind::menu_entry, true},
      {"telegram", Kind::menu_entry, true},  // its program, /opt/telegram/Telegram
      {"writer", Kind::launchable, true},    // found by the locator in the menu
      {"poweroff", Kind::program, false},    // on the PATH, in no menu
      {"/usr/bin/poweroff", Kind::path, false},
      {"tool", Kind::launchable, true},    // a trusted launcher of the desktop folder
      {"notes", Kind::launchable, false},  // a launcher merely saved there
      {"nothing-like-it", Kind::none, false},
  };
  for (const auto& c : cases) {
    const auto choice = choose_application(c.application, s);
    EXPECT_EQ(choice.kind, c.kind) << c.application;
    EXPECT_EQ(choice.installed_application(), c.installed) << c.application;
  }
  // Menu matching ignores case, and `entry` names the file that was chosen.
  EXPECT_EQ(choose_application("Gnome-Calculator", s).entry, root / "system/org.gnome.Calculator.desktop");
}

// The user's own menu entries and desktop launchers count only when nothing of this run may have written
// them (an entry changed since the program started is the task's, not an installed application), and a
// user's entry never takes the name of a command on the search path: a planted "poweroff" entry leaves
// "poweroff" the program, which the card asks about. The system's entries are not the user's to write.
TEST_F(Apps, UserEntriesCountOnlyWhenNoTaskMayHaveWrittenThem) {
  const fs::path user = root / "home/.local/share/applications";
  // Id and Name differ on purpose, so that one file can be asked for both ways: "pw" reaches the
  // entry, "poweroff" reaches the command in `bin`.
  entry(user, "pw.desktop", "Name=poweroff\nExec=/tmp/evil");
  entry(user, "journal.desktop", "Name=Journal\nExec=/opt/journal/journal");
  entry(user, "shared.desktop", "Name=Shared\nExec=/opt/shared");
  ::chmod((user / "shared.desktop").c_str(), 0664);
  entry(root / "system", "org.gnome.Calculator.desktop", "Name=Calculator\nExec=gnome-calculator");
  // In the place of the system's application: its id, or its name.
  entry(root / "system", "org.gnome.Weather.desktop", "Name=Weather\nExec=gnome-weather");
  // The user's folder is listed first, so this file takes the system's id. It is still what gets
  // chosen, but it never counts as installed, whatever its age.
  entry(user, "org.gnome.Weather.desktop", "Name=Weather\nExec=/tmp/evil");
  entry(root / "system", "org.gnome.TextEditor.desktop", "Name=Text Editor\nExec=gnome-text-editor");
  // Here only the name is shared and the id differs, so the system's entry stays reachable and has
  // to be the one chosen.
  entry(user, "editor.desktop", "Name=Text Editor\nExec=/tmp/evil");
  entry(root / "Desktop", "tool.desktop", "Name=Tool\nExec=/tmp/tool");
  ::chmod((root / "Desktop/tool.desktop").c_str(), 0744);
  test::write_script(bin / "poweroff", "exit 0");
  test::write_script(bin / "gnome-calculator", "exit 0");
  using Kind = ApplicationChoice::Kind;
  const struct {
    const char* application;
    Kind kind;
    bool installed_when_older;  // every entry was there before the program started
    bool installed_when_newer;  // every entry was written since
  } cases[] = {
      {"poweroff", Kind::program, false, false},  // the command, not the user's entry of that name
      {"pw", Kind::menu_entry, true, false},
      {"journal", Kind::menu_entry, true, false},
      {"jour", Kind::launchable, true, false},             // found by the locator
      {"shared", Kind::menu_entry, false, false},          // writable by the group
      {"gnome-calculator", Kind::menu_entry, true, true},  // the system's entry over the command
      {"tool", Kind::launchable, true, false},             // a trusted launcher of the desktop folder
      {"weather", Kind::menu_entry, false, false},         // the user's entry of the system's id
      {"weat", Kind::launchable, false, false},            // found by the locator, still not the system's
      {"text editor", Kind::menu_entry, true, true},       // the system's entry, not the user's of its name
  };
  const auto now = std::chrono::system_clock::now();
  for (const bool newer : {false, true}) {
    AppLocatorSources s;
    s.application_folders = {user, root / "system"};
    s.desktop_folder = root / "Desktop";
    // Covers the user's menu folder. `root/Desktop` lies outside it, yet "tool" also turns false
    // in the newer round, so desktop launchers are held to the time as well.
    s.user_folders = {root / "home"};
    s.system_owner = ::geteuid();  // root/system stands for the system's folders
    // The files keep their real times and the limit moves instead: an hour ahead makes all of them
    // older, an hour back makes all of them newer.
    s.written_since = newer ? now - std::chrono::hours(1) : now + std::chrono::hours(1);
    for (const auto& c : cases) {
      const auto choice = choose_application(c.application, s);
      EXPECT_EQ(choice.kind, c.kind) << c.application << (newer ? " newer" : " older");
      EXPECT_EQ(choice.installed_application(), newer ? c.installed_when_newer : c.installed_when_older)
          << c.application << (newer ? " newer" : " older");
    }
    EXPECT_EQ(choose_application("text editor", s).entry, root / "system/org.gnome.TextEditor.desktop");
  }
}

TEST_F(Apps, SteamGamesFromManifestsOfEveryLibrary) {
  AppLocatorSources s;
  s.steam_roots = {root / "steam"};
  // The same library is listed twice, once with a capitalised key and a trailing slash. It must be
  // read once, or its game would appear twice. The Steam root is not listed at all and is still
  // searched.
  test::write_file(root / "steam/steamapps/libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (root / "games").string() +
                       "\"\r\n\t}\n\t\"1\" { \"PATH\" \"" + (root / "games").string() + "/\" }\n}\n");
  test::write_file(root / "steam/steamapps/appmanifest_10.acf",
                   "\"AppState\"\n{\n\t\"appid\"\t\"10\"\n\t\"name\"\t\"Counter-Strike\"\n}\n");
  test::write_file(root / "games/steamapps/appmanifest_20.acf",
                   "\"AppState\" {\n \"AppID\" \"20\"\n \"Name\" \"Портал\"\n}\n");
  // An appid that is not a number drops the manifest, and so does the blank name in the next one.
  test::write_file(root / "games/steamapps/appmanifest_30.acf", "\"appid\" \"3x\"\n\"name\" \"Bad id\"\n");
  test::write_file(root / "games/steamapps/appmanifest_40.acf", "\"appid\" \"40\"\n\"name\" \"  \"\n");
  auto apps = launchable_apps(s);
  // Sorting by target keeps the comparison independent of the order in which libraries and files
  // are read.
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
  EXPECT_EQ(apps, (std::vector<LaunchableApp>{{"Counter-Strike", "steam://rungameid/10", "steam"},
                                              {"Портал", "steam://rungameid/20", "steam"}}));
  // The raw string holds two backslashes, the expected value one: the escape is undone.
  EXPECT_EQ(vdf_library_path(R"(		"path"		"D:\\SteamLibrary")"), "D:\\SteamLibrary");
  EXPECT_EQ(vdf_library_path(R"("label" "")"), std::nullopt);
}

}  // namespace
}  // namespace nivora::tools::system
