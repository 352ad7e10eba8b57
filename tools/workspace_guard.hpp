// The workspace guard: a tool call whose path arguments lead outside the listed folders is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.hpp"

namespace nivora::tools {

// The canonical path of the longest existing ancestor plus the remaining names as written.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_absolute_path(std::string_view path);

// Nothing when the path lies inside one of the roots, else the refusal text.
[[nodiscard]] std::optional<std::string> path_inside_roots(std::string_view path,
                                                           const std::vector<std::filesystem::path>& roots);

// Nothing when the call may go on, else the refusal text that asks for the user's confirmation. The
// roots are checked for every call; then each of the tool's registered path arguments, in order.
[[nodiscard]] std::optional<std::string> check_workspace_guard(std::span<const PathArg> paths,
                                                               const nlohmann::json& args, std::string_view guard);

}  // namespace nivora::tools
