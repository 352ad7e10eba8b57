// Opening files, folders and links with the desktop's programs, the "open with" chooser, and the
// record of what the agent itself opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::platform {
class AppChooser;
}

namespace nivora::shell_open {

// Why the opener failed; mapped to the user's message by shell_open_error.
enum class OpenFailure : std::uint32_t {
  not_found = 2,
  access_denied = 5,
  no_association = 1155,
  cancelled = 1223,
};

// The message for a failed open of `path` with code `code` (an OpenFailure value or the opener's
// own exit status).
[[nodiscard]] std::string shell_open_error(std::uint32_t code, std::string_view path);

// The path when the file system can read its entry (links followed), else "Файл не найден".
[[nodiscard]] std::expected<std::string, std::string> existing_path_arg(std::string_view path);

// The scheme of a link ("https" of "https://…") as written, when the text is a link at all: a colon
// at byte 2 or later, an ASCII letter first, then letters, digits, "+", "-" or ".".
[[nodiscard]] std::optional<std::string> link_scheme(std::string_view text);
[[nodiscard]] bool allowed_link_scheme(std::string_view scheme);

// How the desktop's opener is run: xdg-open, else "gio open", found on the PATH, always as argv.
struct OpenerCommand {
  std::vector<std::string> argv_prefix;  // the program and its options, before the target
};
[[nodiscard]] std::optional<OpenerCommand> find_opener();

// Runs the opener for one target and waits for its answer: 0 on success, its exit status
// otherwise; an opener still running after `patience` has launched something and counts as done.
[[nodiscard]] std::expected<void, std::uint32_t> run_opener(
    std::string_view target, std::chrono::milliseconds patience = std::chrono::seconds(10));

// Opens an existing file or folder with its program (the chooser when none takes it), or a link of
// an allowed scheme. `chooser` may be null (no chooser then).
[[nodiscard]] std::expected<void, std::string> open_with_shell(std::string_view path, platform::AppChooser* chooser);

// Starts a program (argv, never a shell line) in its own process group without waiting for it and
// without keeping its output; it is reaped in the background whenever it ends.
[[nodiscard]] std::expected<void, std::string> start_detached(std::vector<std::string> argv);

// Starts the opener for `target` without waiting for it; the start failure's text otherwise.
[[nodiscard]] std::expected<void, std::string> start_opener(std::string_view target);

// What the agent opened with open_file and open_folder during this run, lower-cased as given.
void remember_opened_by_agent(std::string_view path);
void forget_opened_by_agent(std::string_view path);
[[nodiscard]] bool opened_by_agent(std::string_view path);

}  // namespace nivora::shell_open
