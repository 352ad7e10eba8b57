// The ods reader on arbitrary files: every sheet read with its formulas and merged regions.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/sheets/workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sheets = nivora::tools::sheets;
  const auto path = nivora::fuzz::input_file(data, size, "book.ods");
  auto book = sheets::open_ods(path);
  if (!book) return 0;
  for (std::size_t i = 0; i < (*book)->sheet_names().size(); ++i) {
    auto sheet = (*book)->read_sheet(i, {.formulas = true, .merged = true});
    if (!sheet) continue;
    for (const auto& cell : sheet->cells) (void)sheets::cell_from_reader(cell, *sheet);
  }
  return 0;
}
