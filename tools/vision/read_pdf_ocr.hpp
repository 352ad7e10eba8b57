// read_pdf with recognition: the pages without a text layer (at most ten per call) rendered, sent to the
// vision model three at a time, and answered beside the pages that do have text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/vision/look_at_image.hpp"

namespace nivora::tools::vision {

inline constexpr std::size_t kOcrPagesPerCall = 10;
inline constexpr std::string_view kOcrStopped = "Распознавание страниц остановлено пользователем";

struct OcrSelection {
  std::string path;
  std::vector<std::string> page_texts;  // one per page; their number is the page count
  std::vector<std::uint32_t> call_pages;
  std::vector<std::uint32_t> rest_pages;
  std::size_t requested = 0;
};

struct OcrResult {
  bool ok = false;
  std::string text;  // the transcription, or the failure's text
  bool truncated = false;
};

[[nodiscard]] std::expected<OcrSelection, base::Failure> ocr_page_selection(const Json& args);
[[nodiscard]] Json ocr_pages(const OcrSelection& selection, const std::map<std::uint32_t, OcrResult>& results);

// The tool; `gateway` is absent when the application has no backend client.
[[nodiscard]] std::expected<ValueWithImages, base::Failure> read_pdf_ocr(VisionGateway* gateway, const Json& args,
                                                                         const CancelToken* cancel,
                                                                         const std::optional<std::string>& task_id,
                                                                         const std::optional<std::string>& call_id);

}  // namespace nivora::tools::vision
