// The markdown reader: blocks from arbitrary text, rendered as document XML, and inline marks removed.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/docx/markdown.hpp"
#include "tools/docx/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace docx = nivora::tools::docx;
  const auto text = nivora::fuzz::as_text(data, size);
  const auto blocks = docx::markdown_to_blocks(text);
  (void)docx::render_docx_blocks(blocks);
  (void)docx::strip_inline_marks(text);
  return 0;
}
