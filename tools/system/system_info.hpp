// The get_system_info tool: the operating system, the machine, the user's folders and cloud-drive folders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivora::tools::system {

// Where the facts come from; the tool uses this machine's, tests give their own.
struct SystemSources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::optional<std::filesystem::path> home;         // the user's home folder
  std::optional<std::filesystem::path> config_home;  // holds user-dirs.dirs
  std::function<std::optional<std::string>(std::string_view)> env;
};
[[nodiscard]] SystemSources this_machine_sources();

// The XDG user folder named by `key` ("DOCUMENTS", "DOWNLOAD", "DESKTOP", "PICTURES"): the entry of
// user-dirs.dirs, else home/<default name> when that folder exists; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> xdg_user_dir(const SystemSources& sources, std::string_view key);

// The provider key to folder map: the first existing folder of each provider, in candidate order.
[[nodiscard]] nlohmann::json sync_folders(const SystemSources& sources);

[[nodiscard]] nlohmann::json system_info(const SystemSources& sources);
// The tool: never fails.
[[nodiscard]] nlohmann::json get_system_info();

}  // namespace nivora::tools::system
