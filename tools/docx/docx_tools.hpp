// The Word tools: read_docx, docx_compare, docx_edit and create_docx.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/docx/package.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::docx {

using Json = nlohmann::json;
using ToolResult = std::expected<Json, base::Failure>;

// Registers the tools of this folder.
void register_docx_tools(ToolRegistry& registry);

[[nodiscard]] ToolResult read_docx(const Json& args);
[[nodiscard]] ToolResult docx_model(const DocxPackage& package, const std::filesystem::path& path);

// The level of a styled paragraph as a heading (0 for a title), or nothing.
[[nodiscard]] std::optional<int> heading_level(const std::string& style_id,
                                               const std::map<std::string, std::string>& styles);
// Fill-in marks in a text: runs of three or more underscores, [..], <..> and {{..}} with a letter inside.
[[nodiscard]] std::vector<std::string> find_placeholders(std::string_view text);

[[nodiscard]] ToolResult docx_compare(const Json& args);
// A document's paragraphs (white space collapsed, empty ones left out) and table rows, in order.
[[nodiscard]] std::expected<std::vector<std::string>, base::Failure> comparable_lines(std::string_view document_xml);

[[nodiscard]] std::expected<WrittenFileDetails, base::Failure> docx_edit(const Json& args);
[[nodiscard]] std::expected<WrittenFile, base::Failure> create_docx(const Json& args);

// Writes the package's parts in order, word/document.xml replaced by `document_xml`, into a new file
// beside `target` that then replaces it after the old file went to the backup store.
[[nodiscard]] std::expected<std::optional<std::string>, base::Failure> write_docx_package(
    const std::filesystem::path& target, const DocxPackage& package, std::string_view document_xml,
    std::string_view operation);

}  // namespace nivora::tools::docx
