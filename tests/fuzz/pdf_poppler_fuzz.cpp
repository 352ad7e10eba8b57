// The text of a PDF's pages through poppler, as the readers take it from memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/pdf/pdf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(nivora::fuzz::as_text(data, size));
  (void)nivora::tools::pdf::poppler_page_texts_from_memory(bytes, 4);
  return 0;
}
