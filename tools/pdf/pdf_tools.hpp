// The PDF tools: read_pdf (pdf_text.hpp) and pdf_pages with its helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/pdf/pdf_document.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::pdf {

using Json = nlohmann::json;

// Registers the tools of this folder (read_pdf and pdf_pages).
void register_pdf_tools(ToolRegistry& registry);

[[nodiscard]] std::expected<PageFiles, base::Failure> pdf_pages(const Json& args);

// The required `destination`, made absolute.
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> destination_path_arg(const Json& args);
// The file name without its last extension, or "документ" when the path has no file name.
[[nodiscard]] std::string pdf_file_stem(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::vector<std::uint32_t>, base::Failure> split_range_part(const Json& range,
                                                                                        std::uint32_t total);
[[nodiscard]] std::vector<std::uint32_t> pages_not_selected(const std::vector<std::uint32_t>& selection,
                                                            std::uint32_t total);
[[nodiscard]] std::vector<std::vector<std::uint32_t>> one_page_parts(std::uint32_t total);

// Writes the document through a staged file after the old one went to the backup store.
[[nodiscard]] std::expected<std::optional<std::string>, base::Failure> save_pdf_document(
    PdfDocument& document, const std::filesystem::path& output);

}  // namespace nivora::tools::pdf
