// The PDF tools (qpdf and poppler) live in a module the executable loads at run time, so that the
// process start does not load and relocate those libraries and theirs. The executable's definitions
// of the PDF entries wait for the load and call the module's; the test programs link the tools
// themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/pdf/render.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::pdf_module {

// Raised whenever the entries below change their form; a module of another form is refused.
inline constexpr std::uint32_t kEntriesVersion = 2;
inline constexpr const char* kEntriesSymbol = "nivora_pdf_module_entries";
// The module's file in the executable's modules folder.
inline constexpr const char* kModuleFile = "libnivora_pdf.so";

struct Entries {
  std::uint32_t version = 0;
  std::expected<nlohmann::json, base::Failure> (*read_pdf)(const nlohmann::json& args) = nullptr;
  std::expected<tools::PageFiles, base::Failure> (*pdf_pages)(const nlohmann::json& args) = nullptr;
  std::expected<tools::pdf::PageTexts, base::Failure> (*poppler_page_texts)(const std::filesystem::path& path) =
      nullptr;
  // What the recognition of scanned pages needs: the page texts, the page selection, the page list
  // text and the pages as pictures.
  std::expected<tools::pdf::PageTexts, base::Failure> (*pdf_text_for_app)(
      const std::filesystem::path& path, const tools::pdf::PdfTextExtractor& extractor) = nullptr;
  std::expected<std::vector<std::uint32_t>, base::Failure> (*requested_pdf_pages)(const nlohmann::json& args,
                                                                                  std::size_t page_count) = nullptr;
  std::string (*format_page_ranges)(const std::vector<std::uint32_t>& pages) = nullptr;
  std::expected<std::vector<tools::pdf::RenderedPage>, base::Failure> (*render_pdf_pages)(
      std::string_view path, const std::vector<std::uint32_t>& pages, unsigned dpi, unsigned max_side) = nullptr;
};

// The module's entries, loading it on the first call (later calls, from any thread, wait for that
// load); or why it could not be loaded, the same text for every later call.
[[nodiscard]] std::expected<const Entries*, base::Failure> entries();

// Loads the module at `path` and checks its entries; for the executable's loader and the tests.
[[nodiscard]] std::expected<const Entries*, base::Failure> load_module(const std::filesystem::path& path);

}  // namespace nivora::pdf_module
