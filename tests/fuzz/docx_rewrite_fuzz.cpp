// The one-pass rewrite of a document body: replacements (also without regard to case), a deletion
// and an insertion on arbitrary document XML.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/docx/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace docx = nivora::tools::docx;
  docx::EditPlan plan;
  plan.replacements = {{"a", "bb", false}, {"Тест", "x", true}, {"b c", "", false}};
  plan.deletions = {"delete me"};
  plan.insertions = {{"anchor", docx::paragraph_xml("вставка", std::nullopt, true)}};
  (void)docx::rewrite_document_xml(nivora::fuzz::as_text(data, size), plan);
  return 0;
}
