// Workbook text for the content search, read through the workbook reader with the format taken from the extension.
#include "tools/sheets/workbook_text.hpp"

#include "tools/sheets/workbook.hpp"

namespace nivora::tools::sheets {

std::expected<std::string, base::Failure> workbook_plain_text(const std::filesystem::path& path) {
  auto wb = open_workbook_file(path);
  if (!wb) return std::unexpected(wb.error());
  std::string out;
  for (std::size_t i = 0; i < (*wb)->sheet_names().size(); ++i) {
    auto sheet = (*wb)->read_sheet(i, {});
    if (!sheet || !sheet->used) continue;
    std::size_t next = 0;
    for (std::uint32_t row = sheet->used->first_row; row <= sheet->used->last_row; ++row) {
      for (; next < sheet->cells.size() && sheet->cells[next].row == row; ++next) {
        const std::string text = cell_text(cell_from_reader(sheet->cells[next], *sheet));
        if (text.empty()) continue;
        out += text;
        out += ' ';
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace nivora::tools::sheets
