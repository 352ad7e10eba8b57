// The plain text of a workbook for the content search: every sheet's cells row by row.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/failure.hpp"

namespace nivora::tools::sheets {

// Each non-empty cell's text followed by a space, each row ended by a line feed, sheets one after another; a sheet
// whose cells cannot be read is passed over. Fails with the reader's text when the workbook cannot be opened.
[[nodiscard]] std::expected<std::string, base::Failure> workbook_plain_text(const std::filesystem::path& path);

}  // namespace nivora::tools::sheets
