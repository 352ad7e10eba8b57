// Our PDF code around qpdf: loading (with its repairs and the flattening of page-tree loops), the
// pages' rotation, a rotation and a page selection, and writing the result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/pdf/pdf_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdf = nivora::tools::pdf;
  auto bytes = std::make_shared<const std::string>(nivora::fuzz::as_text(data, size));
  auto document = pdf::load_pdf_bytes(bytes, "fuzz.pdf");
  if (!document) return 0;
  const auto pages = document->page_count();
  if (pages == 0 || pages > 2000) return 0;
  for (std::size_t i = 0; i < pages && i < 8; ++i) (void)pdf::page_rotation(*document, i);
  (void)pdf::rotate_page(*document, 0, 90);
  if (auto keep = pdf::select_pdf_pages("1,2-3", static_cast<std::uint32_t>(pages))) {
    (void)pdf::keep_pdf_pages(*document, *keep);
  }
  if (!document->attachments_locked) (void)pdf::write_pdf_memory(*document);
  return 0;
}
