// Cached formula results that an edit made stale.
#pragma once

#include <expected>
#include <string>

#include "base/failure.hpp"
#include "tools/sheets/editor.hpp"

namespace nivora::tools::sheets {

// After the operations of an edit: every formula that reads a cell an operation set (or any cell of a
// sheet whose rows or columns moved), directly or through other formulas, loses its cached result.
// A formula whose inputs cannot be told from its text (defined names, INDIRECT, OFFSET, structured
// references) loses it whenever anything changed.
[[nodiscard]] std::expected<void, base::Failure> drop_stale_results(XlsxEditor& editor);

}  // namespace nivora::tools::sheets
