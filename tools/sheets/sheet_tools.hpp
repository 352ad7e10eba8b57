// The spreadsheet tools: read, inspect, query, edit and create workbooks, read and write CSV.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::sheets {

using Json = nlohmann::json;

// Registers the tools of this folder.
void register_sheet_tools(ToolRegistry& registry);

[[nodiscard]] ToolResult read_xlsx(const Json& args);
[[nodiscard]] ToolResult xlsx_inspect(const Json& args);
[[nodiscard]] ToolResult table_query(const Json& args);
[[nodiscard]] ToolResult csv_read(const Json& args);
[[nodiscard]] std::expected<WrittenFileDetails, base::Failure> csv_write(const Json& args);
[[nodiscard]] std::expected<WrittenFileDetails, base::Failure> xlsx_edit(const Json& args);
[[nodiscard]] std::expected<WrittenFile, base::Failure> create_xlsx(const Json& args);

}  // namespace nivora::tools::sheets
