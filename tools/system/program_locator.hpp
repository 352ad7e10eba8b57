// Finds the executable of an external program by its base name, with a process-wide cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::system {

// Where programs are looked for, in order.
struct LocatorSources {
  std::vector<std::filesystem::path> path_dirs;       // the rebuilt PATH
  std::optional<std::filesystem::path> links_folder;  // ~/.local/bin
  std::vector<std::filesystem::path> install_roots;   // /opt, /usr/lib, /usr/local/lib
  std::vector<std::filesystem::path> package_bins;    // /snap/bin and the like
};
[[nodiscard]] LocatorSources this_machine_locator_sources();

// Relative folder patterns of programs that live outside PATH ("libreoffice*/program").
[[nodiscard]] std::vector<std::string> install_folder_patterns(std::string_view lowered_name);
// The folders a pattern names under `root`; a part ending in "*" matches subfolders by prefix
// (ignoring case), highest name first.
[[nodiscard]] std::vector<std::filesystem::path> expand_install_pattern(const std::filesystem::path& root,
                                                                        std::string_view pattern);

// The first existing executable file for `name`, searched afresh (no cache).
[[nodiscard]] std::optional<std::filesystem::path> find_program_binary(std::string_view name,
                                                                       const LocatorSources& sources);

// Cached lookup over this machine's sources; a cached file that has gone is searched again.
[[nodiscard]] std::optional<std::filesystem::path> locate_program_binary(std::string_view name);
// Drops the cache entry of `name` (after an installation).
void forget_located_program(std::string_view name);

}  // namespace nivora::tools::system
