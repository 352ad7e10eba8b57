// The live Word and Excel tools: thin layers over the bridge that add backups, paths and warnings.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools {
class ToolRegistry;
}

namespace nivora::office_bridge {

using Json = nlohmann::json;

// One bridge operation: its data, or one text for the agent (the bridge's `call`).
using BridgeCall = std::function<std::expected<Json, base::Failure>(std::string_view op, const Json& args)>;

struct ProducedFile {
  std::string path;
  std::string kind;  // "docx", "pdf", "xlsx" or "file"
};
struct OfficeResult {
  Json value;
  std::optional<ProducedFile> file;
};
using OfficeOutcome = std::expected<OfficeResult, base::Failure>;

[[nodiscard]] bool is_word_tool(std::string_view name);
// word_open_docs, word_read, word_edit, word_save, word_print, word_compare.
[[nodiscard]] OfficeOutcome word_tool(std::string_view name, const Json& args, const BridgeCall& call);

// excel_open_books, excel_read, excel_apply, excel_pivot, excel_chart, excel_save, excel_print, excel_close.
[[nodiscard]] bool is_excel_tool(std::string_view name);
[[nodiscard]] OfficeOutcome excel_tool(std::string_view name, const Json& args, const BridgeCall& call);

// Registers the twelve live Office tools (word_* and excel_*) over the application's bridge.
void register_office_tools(tools::ToolRegistry& registry);

// The `excel_apply` operations with Russian formulas turned into Excel's English ones ("=" in front).
[[nodiscard]] Json translate_formulas(const Json& operations);

}  // namespace nivora::office_bridge
