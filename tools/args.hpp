// Readers for the mandatory arguments of tool calls, with one Russian error template.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools {

// The text of a required argument, unchanged (not trimmed). Fails when the key is
// absent, the value is not a JSON string or the string is blank.
std::expected<std::string, base::Failure> required_str_arg(const nlohmann::json& args, std::string_view key);

// A required JSON number as a double; a number written inside a string is refused.
std::expected<double, base::Failure> required_num_arg(const nlohmann::json& args, std::string_view key);

// A JSON number as a double; absent for a missing key and for any other JSON type. Never fails.
std::optional<double> optional_num_arg(const nlohmann::json& args, std::string_view key);

// The string argument "path"; absent when the key is missing or the value is not a string.
std::optional<std::string> arg_path_str(const nlohmann::json& args);

// What came instead of the expected argument, for the readers' error texts.
// A null pointer stands for an absent key.
std::string describe_arg_value(const nlohmann::json* value);

// A path next to the document for a working copy that does not exist yet:
// "Name (НИВОРА).ext", "Name (НИВОРА 2).ext" and so on.
std::filesystem::path working_copy_path(const std::filesystem::path& path);

}  // namespace nivora::tools
