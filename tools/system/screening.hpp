// Command screening for run_command: the destruction test, pager and pause removal, PowerShell
// recognition and the naming of an interactive call. Pure functions on texts; nothing runs here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/system/shell_parse.hpp"

namespace nivora::tools::system {

enum class CommandVerdict : std::uint8_t { runs, destroys, fork_bomb, hidden_code };

// The command read as the shell reads it (tools/system/shell_parse.hpp), each simple command that may
// run judged: one wipes the file-system root, the home folder or a folder above it (or a drive root),
// formats a drive, writes over a device, or strips every permission from the root or home (`destroys`); a function that
// starts itself again without end (`fork_bomb`); decoded text run as code, which cannot be judged (`hidden_code`). A
// deny-list for obvious destruction, not a security boundary: the permission card decides what runs.
[[nodiscard]] CommandVerdict screen_command(std::string_view command, const ShellContext& context);

// The context of a command this process starts in `cwd` (its own folder when empty): its home
// folder, user name and environment.
[[nodiscard]] ShellContext process_shell_context(std::string cwd);

// One expanded word names "/", the home folder or a folder above it ("~", a path written out, a
// relative path in `cwd`, a glob that matches one, a folder's "*" or ".*"), or a drive root such as
// "c:" or "c:\*.*".
[[nodiscard]] bool is_root_or_home_target(std::string_view word, std::string_view cwd, std::string_view home);

struct StrippedPager {
  std::string kept;   // the command before the pipe, trailing white space removed
  std::string stage;  // the removed stage, trimmed, as written
};
// A trailing "| more", "| less", "| most" (with option words only), inside PowerShell also
// "| Out-Host -Paging"; nothing when there is none or nothing would be left.
[[nodiscard]] std::optional<StrippedPager> strip_trailing_pager(std::string_view command, bool inside_powershell);

// A trailing "pause" statement (also "pause>nul", "pause>$null") after a separator; the kept command.
[[nodiscard]] std::optional<std::string> strip_trailing_pause(std::string_view command);

struct CommandToken {
  std::string token;    // the program part, without its quotes
  std::size_t end = 0;  // byte index just after it (after the closing quote)
};
[[nodiscard]] CommandToken first_command_token(std::string_view command);

[[nodiscard]] bool is_powershell_program(std::string_view token);

struct ScriptSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ScriptSpan&) const = default;
};
// The byte range inside the final double-quoted argument of a PowerShell command line.
[[nodiscard]] std::optional<ScriptSpan> powershell_script_span(std::string_view command);

[[nodiscard]] std::string replace_script_span(std::string_view command, ScriptSpan span, std::string_view script);

// The interactive call the time-limit message names, tested on the lower-cased final command.
[[nodiscard]] std::optional<std::string> detect_interactive_call(std::string_view command);

}  // namespace nivora::tools::system
