// A Word package from arbitrary bytes: the package and its main part as the readers take them, and
// the same bytes as the document part itself.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/docx/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace docx = nivora::tools::docx;
  const auto path = nivora::fuzz::input_file(data, size, "document.docx");
  if (auto package = docx::open_docx(path)) (void)docx::parse_docx_body(package->document_xml);
  (void)docx::docx_plain_text(path);
  (void)docx::parse_docx_body(nivora::fuzz::as_text(data, size));
  return 0;
}
