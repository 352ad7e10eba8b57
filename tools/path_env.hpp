// The PATH a child process gets: the application's own, then the system's and the user's, deduplicated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools {

// Where PATH entries come from, in order; read afresh for every child.
struct PathSources {
  std::optional<std::string> process;       // the application's PATH
  std::optional<std::string> machine;       // the system-wide PATH
  std::optional<std::string> user;          // the user's own PATH
  std::optional<std::string> links_folder;  // where user-level package managers put program links
};

// This machine's sources: PATH, the PATH line of /etc/environment, none for the user, ~/.local/bin.
[[nodiscard]] PathSources system_path_sources();

// "%NAME%" references replaced by the environment's values; unknown names and lone "%" stay.
[[nodiscard]] std::string expand_env_refs(std::string_view text);

// The ordered folder list without empty entries and without a folder twice (compared by components).
[[nodiscard]] std::vector<std::string> path_directory_list(const PathSources& sources);

// The list plus the links folder, joined with ":"; nothing when an entry holds ":" and cannot be written.
[[nodiscard]] std::optional<std::string> path_value_for_children(const PathSources& sources);

}  // namespace nivora::tools
