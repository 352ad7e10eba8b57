// The fixed catalog of external programs the agent may install, and the install_program tool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::tools {
class CancelToken;
}

namespace nivora::tools::system {

struct ProgramCatalogEntry {
  std::string_view key;      // what the agent names
  std::string_view title;    // the display name in every message
  std::string_view package;  // the Debian package that provides it
  std::string_view exe;      // the executable whose presence proves the installation
  std::string_view page;     // the download page offered when installing is not possible
  bool admin = true;         // the installer asks for administrator rights (system packages always do)
};

[[nodiscard]] std::span<const ProgramCatalogEntry> program_catalog();
// The row whose key equals the trimmed, lower-cased text; none otherwise ("7-zip" finds nothing).
[[nodiscard]] const ProgramCatalogEntry* find_catalog_entry(std::string_view text);

// The password prompt watcher of one installation: the desktop's polkit agent runs its helper
// while it asks for the administrator password.
struct UacWatch {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> processes;
  Clock::time_point last_scan;
  std::optional<Clock::time_point> prompt_since;
  bool uac_asked = false;
  bool gave_up = false;
};
inline constexpr std::chrono::seconds kPromptPatience{720};

// What the installer uses of the machine; tests give their own.
struct InstallEnvironment {
  std::function<std::optional<std::filesystem::path>(std::string_view)> locate;
  std::function<void(std::string_view)> forget;
  bool running_as_root = false;
  std::function<std::vector<std::string>()> process_names;
  std::function<UacWatch::Clock::time_point()> now;
  std::chrono::milliseconds limit{std::chrono::seconds(1200)};
};
[[nodiscard]] InstallEnvironment this_machine_install_environment();

// The keep-going check handed to the runner: true to go on, false once the prompt has stood
// unanswered for 720 s in an unbroken series of scans (every 2 s at most).
[[nodiscard]] bool uac_prompt_watch(UacWatch& watch, const InstallEnvironment& environment);

[[nodiscard]] std::expected<nlohmann::json, std::string> install_program_with(const nlohmann::json& args,
                                                                              const CancelToken* token,
                                                                              const InstallEnvironment& environment);
// The tool: PackageKit (pkcon) where present, else apt-get when running as root.
[[nodiscard]] std::expected<nlohmann::json, std::string> install_program(const nlohmann::json& args,
                                                                         const CancelToken* token);

}  // namespace nivora::tools::system
