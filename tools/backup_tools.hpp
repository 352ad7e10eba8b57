// The tools that give the model the backup store: delete_file, list_file_backups, restore_file_backup.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.hpp"

namespace nivora::tools {

// Registers the three backup tools.
void register_backup_tools(ToolRegistry& registry);

// Moves a file or folder into the store: {deleted, kind, backup_id, note}.
[[nodiscard]] std::expected<Json, ToolError> delete_file(const Json& args);
// The stored copies, newest first: {backups, count, total}.
[[nodiscard]] std::expected<Json, std::string> list_file_backups(const Json& args);
// Puts a copy back where it came from, insuring what is there now.
[[nodiscard]] std::expected<WrittenFile, ToolError> restore_file_backup(const Json& args);

}  // namespace nivora::tools
