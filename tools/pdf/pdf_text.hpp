// PDF text: the page texts of a file (poppler, with qpdf's repair as the fallback), the read_pdf tool,
// and the entries the text recognition of scanned pages uses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools::pdf {

using Json = nlohmann::json;
using PageTexts = std::vector<std::string>;

// The text of every page of a file, or an error message. It may throw; the callers guard it.
using PdfTextExtractor = std::function<std::expected<PageTexts, base::Failure>(const std::filesystem::path& path)>;

// poppler's text of every page in reading order.
[[nodiscard]] std::expected<PageTexts, base::Failure> poppler_page_texts(const std::filesystem::path& path);
// The refusal of a PDF one of whose pages (of `pages`, numbered from 1; all when empty) unpacks to more
// drawing instructions than a reader may hold; none for every other file, readable or not.
[[nodiscard]] std::optional<std::string> pdf_content_refusal(const std::filesystem::path& path,
                                                             const std::vector<std::uint32_t>& pages);
// The text of each page of a PDF held in memory; a page that fails reads as empty.
[[nodiscard]] PageTexts poppler_page_texts_from_memory(const std::string& bytes, std::size_t page_count);

// "Текст из PDF не извлечён: …", also for an exception thrown inside the extractor.
[[nodiscard]] std::expected<PageTexts, base::Failure> extract_pdf_page_texts(const std::filesystem::path& path,
                                                                             const PdfTextExtractor& extractor = {});

[[nodiscard]] std::expected<Json, base::Failure> read_pdf(const Json& args);
[[nodiscard]] std::expected<Json, base::Failure> read_pdf(const Json& args, const PdfTextExtractor& extractor);

// For the recognition of scanned pages: page texts, or every page empty when only qpdf can open the file.
[[nodiscard]] std::expected<PageTexts, base::Failure> pdf_text_for_app(const std::filesystem::path& path,
                                                                       const PdfTextExtractor& extractor = {});
[[nodiscard]] std::expected<std::vector<std::uint32_t>, base::Failure> requested_pdf_pages(const Json& args,
                                                                                           std::size_t page_count);
// 1,2,3,5,7,8 → "1-3,5,7-8", in the list's own order.
[[nodiscard]] std::string format_page_ranges(const std::vector<std::uint32_t>& pages);

}  // namespace nivora::tools::pdf
