#include "src/shell_open/opener.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "src/platform/app_chooser.hpp"
#include "tools/path_env.hpp"
#include "tools/process.hpp"
#include "tools/system/program_locator.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::shell_open {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAllowedSchemes[] = {"tel",    "http",        "https",
                                                "mailto", "ms-settings", "x-apple.systempreferences"};

// xdg-open's exit statuses: 2 the file does not exist, 3 a required tool is missing, 4 the action failed.
constexpr std::uint32_t kOpenerMissingFile = 2;
constexpr std::uint32_t kOpenerNoTool = 3;
constexpr std::uint32_t kOpenerFailed = 4;

// The opener's "missing file", "missing tool" and "failed" all mean that nothing took the item.
std::uint32_t failure_code(std::uint32_t opener_status) {
  if (opener_status == kOpenerMissingFile || opener_status == kOpenerNoTool || opener_status == kOpenerFailed) {
    return static_cast<std::uint32_t>(OpenFailure::no_association);
  }
  return opener_status;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// A child with no output kept and the rebuilt PATH.
tools::ChildSpec quiet_spec(std::vector<std::string> argv) {
  tools::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.capture_output = false;
  spec.path_value = tools::path_value_for_children(tools::system_path_sources());
  return spec;
}

std::vector<std::string> with_target(const OpenerCommand& opener, std::string_view target) {
  std::vector<std::string> argv = opener.argv_prefix;
  argv.emplace_back(target);
  return argv;
}

// The settings programs that show the sound input devices, the current desktop's own first and the
// desktop-neutral mixer after it.
std::vector<std::vector<std::string>> sound_input_settings_programs() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string current = base::ascii_lower(desktop == nullptr ? "" : desktop);
  std::vector<std::vector<std::string>> programs;
  if (current.find("kde") != std::string::npos) {
    programs.push_back({"systemsettings", "kcm_pulseaudio"});
    programs.push_back({"systemsettings5", "kcm_pulseaudio"});
  }
  if (current.find("gnome") != std::string::npos || current.find("unity") != std::string::npos) {
    programs.push_back({"gnome-control-center", "sound"});
  }
  programs.push_back({"pavucontrol", "--tab=4"});  // its fourth tab lists the input devices
  return programs;
}

// Windows names its settings pages by ms-settings: links, which no Linux desktop opens. The microphone
// page (offered when a microphone is missing or refused) becomes the desktop's sound input settings,
// started from a fixed command line; without such a program the link goes to the opener as before.
std::optional<std::vector<std::string>> linux_settings_command(std::string_view link) {
  const std::string lowered = base::ascii_lower(link);
  if (lowered != "ms-settings:privacy-microphone" && lowered != "ms-settings:sound") return std::nullopt;
  const auto sources = tools::system::this_machine_locator_sources();
  for (auto& program : sound_input_settings_programs()) {
    if (auto found = tools::system::find_program_binary(program.front(), sources)) {
      program.front() = found->string();
      return program;
    }
  }
  return std::nullopt;
}

std::mutex g_opened_mutex;
std::set<std::string>& opened_set() {
  static std::set<std::string> set;
  return set;
}

}  // namespace

std::string shell_open_error(std::uint32_t code, std::string_view path) {
  switch (code) {
    case 2:
    case 3:
      return "Файл не найден: " + std::string(path);
    case 5:
      return "Нет доступа к файлу: " + std::string(path);
    case 1155:
      return "Нет программы, которая открывает такие файлы: " + std::string(path);
    default:
      return "Система не открыла " + std::string(path) + " (код " + std::to_string(code) + ")";
  }
}

std::expected<std::string, std::string> existing_path_arg(std::string_view path) {
  std::error_code ec;
  if (fs::exists(fs::path(path), ec)) return std::string(path);
  return std::unexpected(std::string("Файл не найден"));
}

std::optional<std::string> link_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2 || !is_ascii_letter(text.front())) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::string(text.substr(0, colon));
}

bool allowed_link_scheme(std::string_view scheme) {
  const std::string lowered = base::ascii_lower(scheme);
  for (auto allowed : kAllowedSchemes) {
    if (lowered == allowed) return true;
  }
  return false;
}

std::optional<OpenerCommand> find_opener() {
  const auto sources = tools::system::this_machine_locator_sources();
  if (auto xdg = tools::system::find_program_binary("xdg-open", sources)) return OpenerCommand{{xdg->string()}};
  if (auto gio = tools::system::find_program_binary("gio", sources)) return OpenerCommand{{gio->string(), "open"}};
  return std::nullopt;
}

std::expected<void, std::uint32_t> run_opener(std::string_view target, std::chrono::milliseconds patience) {
  auto opener = find_opener();
  if (!opener) return std::unexpected(kOpenerNoTool);
  auto child = tools::ChildProcess::spawn(quiet_spec(with_target(*opener, target)));
  if (!child) return std::unexpected(kOpenerNoTool);
  if (!(*child)->wait_exit_for(patience)) {
    // Some openers run the program in the foreground: it started, which is all that was asked.
    tools::ChildProcess::reap_in_background(std::move(*child));
    return {};
  }
  const int code = (*child)->wait();
  if (code == 0) return {};
  return std::unexpected(static_cast<std::uint32_t>(code));
}

std::expected<void, std::string> start_opener(std::string_view target) {
  auto opener = find_opener();
  if (!opener) return std::unexpected(std::string("не найдена программа xdg-open или gio"));
  return start_detached(with_target(*opener, target));
}

std::expected<void, std::string> start_detached(std::vector<std::string> argv) {
  auto child = tools::ChildProcess::spawn(quiet_spec(std::move(argv)));
  if (!child) return std::unexpected(child.error());
  tools::ChildProcess::reap_in_background(std::move(*child));
  return {};
}

std::expected<void, std::string> open_with_shell(std::string_view path, platform::AppChooser* chooser) {
  std::error_code ec;
  const fs::path entry(path);
  if (fs::exists(entry, ec)) {
    // A name that begins with "-" must not be read as an option of the opener.
    const std::string target = path.starts_with('-') ? "./" + std::string(path) : std::string(path);
    auto opened = run_opener(target);
    if (opened) return {};
    // The entry is there, so "not found" from the opener means no program takes it.
    std::uint32_t first = failure_code(opened.error());
    if (::access(entry.c_str(), R_OK) != 0 && errno == EACCES)
      first = static_cast<std::uint32_t>(OpenFailure::access_denied);
    if (chooser != nullptr && first != static_cast<std::uint32_t>(OpenFailure::access_denied)) {
      auto chosen = chooser->choose_and_open(entry);
      if (chosen || chosen.error().cancelled) return {};
    }
    return std::unexpected(shell_open_error(first, path));
  }
  auto scheme = link_scheme(path);
  if (!scheme) return std::unexpected("Файл не найден: " + std::string(path));
  if (!allowed_link_scheme(*scheme)) {
    return std::unexpected("Ссылки вида " + *scheme +
                           ": здесь не открываются — только http(s), mailto, tel и системные настройки. Файл "
                           "открывается по пути на диске, сайт — по ссылке http(s).");
  }
  if (auto settings = linux_settings_command(path)) {
    if (start_detached(std::move(*settings))) return {};
  }
  auto opened = run_opener(path);
  if (opened) return {};
  return std::unexpected(shell_open_error(failure_code(opened.error()), path));
}

void remember_opened_by_agent(std::string_view path) {
  std::string key = base::lower_text(path);
  std::lock_guard lock(g_opened_mutex);
  opened_set().insert(std::move(key));
}

void forget_opened_by_agent(std::string_view path) {
  std::string key = base::lower_text(path);
  std::lock_guard lock(g_opened_mutex);
  opened_set().erase(key);
}

bool opened_by_agent(std::string_view path) {
  std::string key = base::lower_text(path);
  std::lock_guard lock(g_opened_mutex);
  return opened_set().contains(key);
}

}  // namespace nivora::shell_open
