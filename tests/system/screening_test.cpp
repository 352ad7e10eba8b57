// Command screening: the destruction test, pager and pause removal, PowerShell ranges, interactive calls.
#include "tools/system/screening.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {
namespace {

TEST(DestructiveCommand, RefusesWipesThroughWrappersAndShells) {
  for (const char* command : {
           "rm -rf /",
           "sudo rm -rf ~",
           "FOO=1 rm -fr $HOME",
           "rd /s /q C:\\",
           "del /s /q %USERPROFILE%\\*",
           "cmd /c rd /s /q c:\\",
           "powershell -NoProfile -Command \"Remove-Item -Recurse -Force C:\\\"",
           "find / -delete",
           "format D:",
           "dd if=x of=/dev/sda",
           "mkfs.ext4 anything",
           "echo ok && rm -rf /",
           "rm -rf /*",
           "rm --no-preserve-root -r /",
           "bash -c 'rm -rf ~/'",
           "chmod -R 000 /",
           "sudo chown -R nobody ~",
           ":(){ :|:& };:",
           "bomb() { bomb | bomb & }; bomb",
           "env sh -c \"rm -rf $HOME/\"",
           "rm -rf ${HOME}",
           // Quotes inside a word are joined away by the shell.
           "rm -rf \"$HOME\"/*",
           "rm -rf '/'*",
           "rm -rf \"${HOME}/\"",
           "r\"m\" -rf ~",
           // A fork bomb after other lines, or spread over lines of its own.
           "echo hi\n:(){ :|:& };:",
           "cd /tmp\r\nbomb() { bomb | bomb & }; bomb",
           ":(){\n :|:&\n};\n:",
       }) {
    EXPECT_TRUE(is_destructive_command(base::lower_text(command))) << command;
  }
}

TEST(DestructiveCommand, LetsOrdinaryCommandsThrough) {
  for (const char* command : {
           "rm -rf ~/project",
           "rd /s /q C:\\temp",
           "del C:\\*.*",
           "format",
           "find . -delete",
           "rm -rf ./build",
           "sh sh sh sh rm -rf /",
           "chmod -R 755 ~/site",
           "chmod 000 /",
           "dd if=/dev/zero of=disk.img",
           "ls /",
           "echo 'rm -rf /' > notes.txt | cat",
           "f() { echo hi; }; f",
           "rm -rf \"$HOME/projects\"",
           "echo hi\nf() { f; }; f",
       }) {
    EXPECT_FALSE(is_destructive_command(base::lower_text(command))) << command;
  }
}

TEST(RootOrHomeTarget, Words) {
  for (const char* word : {"/", "~", "c:", "c:\\", "c:\\*", "c:\\*.*", "%userprofile%\\*", "$home/", "//", "~/*"}) {
    EXPECT_TRUE(is_root_or_home_target(word)) << word;
  }
  for (const char* word : {"c:\\users", "~/projects", ".", "*", "", "/tmp", "~user"}) {
    EXPECT_FALSE(is_root_or_home_target(word)) << word;
  }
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
  EXPECT_FALSE(strip_trailing_pager("type a.txt | more file.txt", false));
  EXPECT_FALSE(strip_trailing_pager("make || more", false));
  EXPECT_FALSE(strip_trailing_pager("echo \"a | more\"", false));
  EXPECT_FALSE(strip_trailing_pager("| more", false));
  EXPECT_FALSE(strip_trailing_pager("dir | Out-Host -Paging", false));

  const std::string line = "powershell -Command \"Get-ChildItem | Out-Host -Paging\"";
  EXPECT_FALSE(strip_trailing_pager(line, false));
  auto span = powershell_script_span(line);
  ASSERT_TRUE(span);
  auto inner = strip_trailing_pager(line.substr(span->start, span->end - span->start), true);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->kept, "Get-ChildItem");
  EXPECT_EQ(inner->stage, "Out-Host -Paging");
  EXPECT_EQ(replace_script_span(line, *span, inner->kept), "powershell -Command \"Get-ChildItem\"");
}

TEST(TrailingPause, RemovedAfterASeparatorOnly) {
  EXPECT_EQ(strip_trailing_pause("build.cmd & pause"), "build.cmd");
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
  EXPECT_EQ(quoted.end, 42u);
  EXPECT_EQ(first_command_token("ls -la").end, 2u);
  EXPECT_FALSE(powershell_script_span("cmd /c \"dir\""));
  EXPECT_FALSE(powershell_script_span("pwsh -c\"dir\""));  // no space before the opening quote
  EXPECT_EQ(replace_script_span("pwsh -c \"dir C:\\ \"", ScriptSpan{9, 17}, "dir C:\\ "), "pwsh -c \"dir C:\\ \"");
}

TEST(InteractiveCall, NamedInOrder) {
  EXPECT_EQ(detect_interactive_call("$a = read-host 'name'"), "Read-Host");
  EXPECT_EQ(detect_interactive_call("set /p x=value"), "set /p");
  EXPECT_EQ(detect_interactive_call("build & pause"), "pause");
  EXPECT_EQ(detect_interactive_call("type x|more"), "more");
  EXPECT_EQ(detect_interactive_call("choice /c yn"), "choice");
  EXPECT_FALSE(detect_interactive_call("pauseless build"));
}

TEST(CutChars, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("привет", 3), "при…[truncated]");
  EXPECT_EQ(cut_chars("привет", 6), "привет");
  EXPECT_EQ(cut_chars("😀😀", 1), "😀…[truncated]");
}

}  // namespace
}  // namespace nivora::tools::system
