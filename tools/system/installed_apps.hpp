// The installed_apps tool and the office program lookup for the conversion tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/system/program_locator.hpp"

namespace nivora::tools::system {

struct InstalledAppsSources {
  std::vector<std::filesystem::path> application_folders;
  LocatorSources locator;
  std::vector<std::filesystem::path> onec_roots;  // /opt/1cv8
  std::optional<std::filesystem::path> home;
};
[[nodiscard]] InstalledAppsSources this_machine_installed_apps_sources();

// The program of an office key: "word", "excel", "outlook", "powerpoint" (a desktop entry that
// runs the Windows program, as Wine installs them) or "libreoffice" (soffice); nothing otherwise.
[[nodiscard]] std::optional<std::string> find_office_programs(std::string_view key);
[[nodiscard]] std::optional<std::string> find_office_program_in(std::string_view key,
                                                                const InstalledAppsSources& sources);

[[nodiscard]] nlohmann::json installed_apps_from(const InstalledAppsSources& sources);
// The tool: takes no arguments and never fails.
[[nodiscard]] nlohmann::json installed_apps();

}  // namespace nivora::tools::system
