// Command screening for run_command: the destruction test, pager and pause removal, PowerShell
// recognition and the naming of an interactive call. Pure functions on texts; nothing runs here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::tools::system {

// The lower-cased command wipes a drive root, the file-system root or the home folder (looking
// through wrapper words and up to three nested shells), formats a drive, writes over a device,
// strips every permission from the root or home, or is a fork bomb. A deny-list for obvious
// destruction, not a security boundary: the permission gate decides what runs.
[[nodiscard]] bool is_destructive_command(std::string_view lowered);

// One lower-cased word names "/", "~" (also $home, ${home}, %userprofile%, $env:userprofile) or a
// drive root such as "c:" or "c:\*.*".
[[nodiscard]] bool is_root_or_home_target(std::string_view word);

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
