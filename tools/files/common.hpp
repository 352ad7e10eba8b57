// Pieces shared by the file tools: argument readers, the extension rule, file times, whole-file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools::files {

using Json = nlohmann::json;
using ToolResult = std::expected<Json, base::Failure>;

// A JSON integer of 0 or more; anything else (negative, fractional, 5.0, text) counts as absent.
[[nodiscard]] std::optional<std::uint64_t> optional_count_arg(const Json& args, std::string_view key);
// A JSON boolean; any other type counts as absent.
[[nodiscard]] std::optional<bool> optional_bool_arg(const Json& args, std::string_view key);
// A JSON string; any other type counts as absent.
[[nodiscard]] std::optional<std::string> optional_string_arg(const Json& args, std::string_view key);

// `path` read with the required-string rule and made absolute.
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> required_path_arg(const Json& args,
                                                                                    std::string_view key);

// The last component, ignoring trailing separators; empty for a bare root.
[[nodiscard]] std::string last_component(const std::filesystem::path& path);

// The file-tool extension of a name: after the last dot, lower-cased; empty when there is no dot,
// the only dot is the first character, or the name is "..".
[[nodiscard]] std::string file_extension(std::string_view name);

// The extensions of an `extensions` argument: strings trimmed, leading dots removed, lower-cased, blanks dropped.
[[nodiscard]] std::vector<std::string> read_extensions_arg(const Json& value);

// A file time as local "%Y-%m-%dT%H:%M:%S+HH:MM", or null before 1970.
[[nodiscard]] Json format_file_time(std::optional<std::int64_t> seconds_since_epoch);

// Seconds since 1970 of a stat time, absent before 1970.
[[nodiscard]] std::optional<std::int64_t> epoch_seconds(std::int64_t seconds);

// base::open_regular_file with the file tools' error texts: a regular file (through links) opened for
// reading; anything else (a FIFO, socket or device; a folder gives "Is a directory") is refused before
// it is opened. The caller closes the descriptor.
[[nodiscard]] std::expected<int, base::Failure> open_regular_file(const std::filesystem::path& path);
// The whole file, or the operating system's error text; opened as open_regular_file does.
[[nodiscard]] std::expected<std::string, base::Failure> read_whole_file(const std::filesystem::path& path);

// Same file after resolving links on both sides; false when either cannot be resolved.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Text of an errno value in the base::os_error_text form.
[[nodiscard]] base::Failure errno_text(int error);

// "200 000": digits grouped by three with ordinary spaces.
[[nodiscard]] std::string group_thousands(std::uint64_t value);

}  // namespace nivora::tools::files
