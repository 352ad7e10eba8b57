// The file-change preview: a file's backup copy against its present state, as a line diff.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace nivora::tools {

struct MissingSide {};
struct BinarySide {
  std::uint64_t bytes;
};
using PreviewSide = std::variant<MissingSide, BinarySide, std::string>;

// One side: missing (no path or no metadata), binary (over 2 MiB or not UTF-8) or its text.
[[nodiscard]] std::expected<PreviewSide, std::string> read_preview_side(
    const std::optional<std::filesystem::path>& path);

// The `file_change_preview` body: args {path, backup_id?} -> {kind, …} or an error text.
[[nodiscard]] std::expected<nlohmann::json, std::string> backup_preview(const nlohmann::json& args);

}  // namespace nivora::tools
