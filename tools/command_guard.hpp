// Screens run_command's text: a command that names the backup store and deletes, moves or renames is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools {

// Needles for one store folder: the path from its `nivora` component on, and the whole path, in
// normalised form (forward slashes, lower case), for the written and the resolved path.
[[nodiscard]] std::vector<std::string> store_needles(const std::filesystem::path& store);

// Nothing when the command may run, else the store's refusal text. An unavailable store screens nothing.
[[nodiscard]] std::optional<std::string> guard_store_in_command(std::string_view command);

}  // namespace nivora::tools
