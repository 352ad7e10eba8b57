// The xlsx reader on arbitrary files: every sheet read with its formulas and merged regions.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/workbook_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nivora::fuzz::read_every_sheet(data, size, "book.xlsx",
                                        [](const auto& path) { return nivora::tools::sheets::open_xlsx(path); });
}
