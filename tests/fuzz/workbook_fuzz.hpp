// Shared by the workbook readers' fuzz entries: the input opened as a workbook by `open` under the name
// `name`, and every sheet read with its formulas and merged regions, each cell as the tools take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/sheets/workbook.hpp"

namespace nivora::fuzz {

template <typename Open>
int read_every_sheet(const std::uint8_t* data, std::size_t size, std::string_view name, Open open) {
  namespace sheets = nivora::tools::sheets;
  auto book = open(input_file(data, size, name));
  if (!book) return 0;
  for (std::size_t i = 0; i < (*book)->sheet_names().size(); ++i) {
    auto sheet = (*book)->read_sheet(i, {.formulas = true, .merged = true});
    if (!sheet) continue;
    for (const auto& cell : sheet->cells) (void)sheets::cell_from_reader(cell, *sheet);
  }
  return 0;
}

}  // namespace nivora::fuzz
