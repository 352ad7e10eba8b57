// Command screening: the destruction test, pager and pause removal, PowerShell ranges, interactive calls.
#include "tools/system/screening.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {
namespace {

// Checks the command screener and the text helpers around it against literal command lines.
// Command tests build a ShellContext, either from the shared JSON table or by hand, pass it to
// screen_command and compare the CommandVerdict. The helper tests need no context: they feed
// strings to the pager, pause, PowerShell, interactive-call and cutting functions and compare the
// exact text or offsets that come back. The tests share no state, and the table is parsed anew by
// each test that uses it.
ShellContext table_context(const nlohmann::json& table) {
  ShellContext context;
  context.home = table["context"]["home"].get<std::string>();
  context.user = table["context"]["user"].get<std::string>();
  context.cwd = table["context"]["cwd"].get<std::string>();
  return context;
}

// NIVORA_SOURCE_DIR in the environment wins over the compiled-in default. A missing file leaves
// the stream failed, so parse throws and the test fails instead of running on an empty table.
nlohmann::json command_forms() {
  const char* dir = std::getenv("NIVORA_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(dir != nullptr ? dir : NIVORA_SOURCE_DIR_DEFAULT) /
                   "tests/fixtures/command_forms.json");
  return nlohmann::json::parse(in);
}

// The table the permission card's check runs too (web/src/engine/gate): the core refuses every
// harmful form and runs every look-alike and every broad path that is not the root or the home.
TEST(CommandScreening, TheSharedTableOfForms) {
  const auto table = command_forms();
  const ShellContext context = table_context(table);
  // The minimum sizes matter because a loop over a shortened or empty array would pass without
  // checking anything.
  ASSERT_GE(table["refused"].size(), 50u);
  ASSERT_GE(table["allowed"].size(), 30u);
  for (const auto& command : table["refused"]) {
    // The table does not say which kind of refusal a form gets, so any verdict but runs passes
    // here.
    EXPECT_NE(screen_command(command.get<std::string>(), context), CommandVerdict::runs) << command;
  }
  for (const auto& group : {"allowed", "card_only"}) {
    for (const auto& command : table[group]) {
      EXPECT_EQ(screen_command(command.get<std::string>(), context), CommandVerdict::runs) << group << ": " << command;
    }
  }
}

TEST(CommandScreening, NamesWhatKindOfRefusalItIs) {
  const auto context = table_context(command_forms());
  // The last row is the control: a folder below the home may be deleted, while the home itself in
  // the first row may not.
  const std::pair<const char*, CommandVerdict> cases[] = {
      {"timeout 5 rm -rf ~", CommandVerdict::destroys},
      {":(){ :|:& };:", CommandVerdict::fork_bomb},
      {"echo cm0gLXJmIH4= | base64 -d | sh", CommandVerdict::hidden_code},
      {"rm -rf ~/Docs", CommandVerdict::runs},
  };
  for (const auto& [command, verdict] : cases) EXPECT_EQ(screen_command(command, context), verdict) << command;
}

// The command's own folder decides what a relative path names; without one it names nothing known.
TEST(CommandScreening, RelativePathsAreReadInTheCommandsFolder) {
  ShellContext context;
  context.home = "/home/u";
  context.cwd = "/home/u";
  EXPECT_EQ(screen_command("rm -rf *", context), CommandVerdict::destroys);
  EXPECT_EQ(screen_command("rm -rf .", context), CommandVerdict::destroys);
  // The cd moves the working folder to /home/u/work, so the star no longer covers the home.
  EXPECT_EQ(screen_command("cd work && rm -rf *", context), CommandVerdict::runs);
  context.cwd.clear();
  EXPECT_EQ(screen_command("rm -rf *", context), CommandVerdict::runs);
  // An absolute cd gives a known folder even when the starting one is unknown.
  EXPECT_EQ(screen_command("cd / && rm -rf *", context), CommandVerdict::destroys);
}

// Hostile input neither hangs nor recurses without bound: nesting past the followed depth is code
// that was not seen.
TEST(CommandScreening, DeepNestingIsRefusedAsUnseenCode) {
  ShellContext context;
  context.home = "/home/u";
  std::string command = "echo hi";
  // The innermost command is harmless, so the refusal can come only from the 40 levels of
  // substitution.
  for (int i = 0; i < 40; ++i) command = "echo $(" + command + ")";
  EXPECT_EQ(screen_command(command, context), CommandVerdict::hidden_code);
  std::string quoted = "rm -rf ~";
  // The quotes are not escaped, so they pair up with their neighbours: after the first eval come
  // the words "eval eval", "eval eval", "eval rm", -rf and ~. Joined again they still end in rm
  // -rf ~, and six levels must be followed to see it.
  for (int i = 0; i < 6; ++i) quoted = "eval " + std::string(1, '\'') + quoted + "'";  // eval 'eval '…''
  EXPECT_EQ(screen_command(quoted, context), CommandVerdict::destroys);
  EXPECT_EQ(screen_command(std::string(100'000, '('), context), CommandVerdict::hidden_code);
  EXPECT_EQ(screen_command("echo \"unterminated $(", context), CommandVerdict::runs);
  // Thousands of functions that start one another in the background: the walk over their calls is
  // bounded, and a graph past the bound is not followed.
  std::string chain;
  // Each function starts the next and the last names one that is not defined, so there is no
  // cycle; the verdict is hidden_code and not fork_bomb.
  for (int i = 0; i < 3000; ++i) chain += "g" + std::to_string(i) + "(){ g" + std::to_string(i + 1) + " & }; ";
  EXPECT_EQ(screen_command(chain + "g0", context), CommandVerdict::hidden_code);
}

TEST(RootOrHomeTarget, Words) {
  // The folder argument is empty here, so each word is judged on its own. A parent of the home
  // counts too: /home/u/.. is /home, and /h* can match it.
  for (const char* word : {"/", "~", "c:", "c:\\", "c:\\*", "c:\\*.*", "%userprofile%\\*", "//", "~/*", "/home/u",
                           "/home", "/home/u/..", "/h*", "/*/u", "/home/u/.*", "~/"}) {
    EXPECT_TRUE(is_root_or_home_target(word, "", "/home/u")) << word;
  }
  for (const char* word : {"c:\\users", "~/projects", ".", "*", "", "/tmp", "~user", "/home/u/x", "/home/other",
                           "/home/u/*.txt", "/h*/x/y"}) {
    EXPECT_FALSE(is_root_or_home_target(word, "", "/home/u")) << word;
  }
  EXPECT_TRUE(is_root_or_home_target("..", "/home/u/work", "/home/u"));
  EXPECT_TRUE(is_root_or_home_target("*", "/home/u", "/home/u"));
  EXPECT_FALSE(is_root_or_home_target("*", "/home/u/work", "/home/u"));
}

TEST(TrailingPager, RemovedOnlyWhenItIsAPagerStage) {
  auto more = strip_trailing_pager("dir /s | more", false);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->kept, "dir /s");
  EXPECT_EQ(more->stage, "more");
  auto less = strip_trailing_pager("git log | less -R", false);
  ASSERT_TRUE(less);
  EXPECT_EQ(less->kept, "git log");
  EXPECT_EQ(less->stage, "less -R");
  // With a file argument more reads that file and not the pipe, so cutting it would change what
  // the command shows.
  EXPECT_FALSE(strip_trailing_pager("type a.txt | more file.txt", false));
  EXPECT_FALSE(strip_trailing_pager("make || more", false));
  EXPECT_FALSE(strip_trailing_pager("echo \"a | more\"", false));
  EXPECT_FALSE(strip_trailing_pager("| more", false));
  // Out-Host is a pager only in PowerShell text, which the second argument announces.
  EXPECT_FALSE(strip_trailing_pager("dir | Out-Host -Paging", false));

  const std::string line = "powershell -Command \"Get-ChildItem | Out-Host -Paging\"";
  EXPECT_FALSE(strip_trailing_pager(line, false));
  auto span = powershell_script_span(line);
  ASSERT_TRUE(span);
  // The pipe sits inside quotes, so the whole line yields nothing; the script has to be cut out,
  // stripped and put back. The span is half-open and leaves out both quotes, which therefore
  // survive the replacement.
  auto inner = strip_trailing_pager(line.substr(span->start, span->end - span->start), true);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->kept, "Get-ChildItem");
  EXPECT_EQ(inner->stage, "Out-Host -Paging");
  EXPECT_EQ(replace_script_span(line, *span, inner->kept), "powershell -Command \"Get-ChildItem\"");
}

TEST(TrailingPause, RemovedAfterASeparatorOnly) {
  EXPECT_EQ(strip_trailing_pause("build.cmd & pause"), "build.cmd");
  // The separator goes together with the pause, case is ignored, and a redirection after pause
  // does not hide it.
  EXPECT_EQ(strip_trailing_pause("make;\n PAUSE > nul"), "make");
  EXPECT_FALSE(strip_trailing_pause("pause"));
  EXPECT_FALSE(strip_trailing_pause("echo \"x & pause\""));
  EXPECT_FALSE(strip_trailing_pause("make & pause now"));
}

TEST(PowerShell, ProgramTokenAndScriptRange) {
  EXPECT_TRUE(is_powershell_program("PowerShell.EXE"));
  EXPECT_TRUE(is_powershell_program("C:\\Program Files\\PowerShell\\7\\pwsh.exe"));
  EXPECT_TRUE(is_powershell_program("/usr/bin/pwsh"));
  EXPECT_FALSE(is_powershell_program("cmd"));
  const auto quoted = first_command_token("  \"C:\\Program Files\\PowerShell\\7\\pwsh.exe\" -c \"x\"");
  EXPECT_EQ(quoted.token, "C:\\Program Files\\PowerShell\\7\\pwsh.exe");
  // Two spaces, the opening quote, 38 characters of path and the closing quote make 42: end counts
  // from the start of the line and lies just past the quote.
  EXPECT_EQ(quoted.end, 42u);
  EXPECT_EQ(first_command_token("ls -la").end, 2u);
  EXPECT_FALSE(powershell_script_span("cmd /c \"dir\""));
  EXPECT_FALSE(powershell_script_span("pwsh -c\"dir\""));  // no space before the opening quote
  // The space before the closing quote must survive, since a backslash directly before a quote
  // would escape it.
  EXPECT_EQ(replace_script_span("pwsh -c \"dir C:\\ \"", ScriptSpan{9, 17}, "dir C:\\ "), "pwsh -c \"dir C:\\ \"");
}

// The answer is a fixed spelling of the call, whatever case the command used, and a name counts
// only as a whole word.
TEST(InteractiveCall, NamedInOrder) {
  EXPECT_EQ(detect_interactive_call("$a = read-host 'name'"), "Read-Host");
  EXPECT_EQ(detect_interactive_call("set /p x=value"), "set /p");
  EXPECT_EQ(detect_interactive_call("build & pause"), "pause");
  EXPECT_EQ(detect_interactive_call("type x|more"), "more");
  EXPECT_EQ(detect_interactive_call("choice /c yn"), "choice");
  EXPECT_FALSE(detect_interactive_call("pauseless build"));
}

// Each Cyrillic letter takes two bytes and the emoji four, so a byte limit would split them. Text
// exactly at the limit comes back without the mark.
TEST(CutChars, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("привет", 3), "при…[truncated]");
  EXPECT_EQ(cut_chars("привет", 6), "привет");
  EXPECT_EQ(cut_chars("😀😀", 1), "😀…[truncated]");
}

}  // namespace
}  // namespace nivora::tools::system
