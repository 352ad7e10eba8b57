// The screening of run_command's commands: the shell parser, the destruction test, pager, pause and
// PowerShell handling, and the data-folder guard, on arbitrary command text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/command_guard.hpp"
#include "tools/system/screening.hpp"
#include "tools/system/shell_parse.hpp"

// Passes one input as command text to the parsing and screening functions in turn and drops their
// results, so a crash, hang or sanitizer report is what marks a failure. Screening runs twice,
// with the filled context and with a default-constructed one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace system = nivora::tools::system;
  const auto command = nivora::fuzz::as_text(data, size);
  system::ShellContext context;
  context.home = "/home/user";
  context.user = "user";
  context.cwd = "/home/user/work";
  // Gives three different answers: HOME has a value, EMPTY is set but empty, and other names are
  // unset, which nullopt keeps apart from empty.
  context.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/user";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  (void)system::parse_shell_command(command, context);
  (void)system::screen_command(command, context);
  (void)system::screen_command(command, system::ShellContext{});
  (void)system::strip_trailing_pager(command, false);
  (void)system::strip_trailing_pager(command, true);
  (void)system::strip_trailing_pause(command);
  (void)system::first_command_token(command);
  // The replacement needs a span found in this same command.
  if (auto span = system::powershell_script_span(command))
    (void)system::replace_script_span(command, *span, "Get-Date");
  (void)system::detect_interactive_call(command);
  (void)nivora::tools::guard_store_in_command(command);
  return 0;
}
