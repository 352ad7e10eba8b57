// References inside A1 formulas: found token by token, changed, and written back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::tools::sheets {

// One end of a reference: a cell, a whole column (no row) or a whole row (no column). Numbers are 1-based.
struct RefBound {
  std::optional<std::uint32_t> row;
  std::optional<std::uint32_t> col;
  bool row_fixed = false;  // written with "$"
  bool col_fixed = false;
};

struct FormulaRef {
  // The sheet part: absent for an unqualified reference. A 3D reference names two sheets.
  std::optional<std::string> sheet;
  std::optional<std::string> last_sheet;
  bool external = false;  // [n]Sheet!A1: a reference into another workbook
  RefBound first;
  std::optional<RefBound> last;  // absent for a single cell
  bool invalid = false;          // set by a rewriter: the reference is written as #REF!
};

// What a rewriter does with one reference; it may change the reference in place.
using RefRewriter = std::function<void(FormulaRef& ref)>;

// Calls `rewrite` for every reference of the formula (outside strings, structured references and function names)
// and writes the formula back. References the rewriter leaves unchanged are written exactly as they were.
[[nodiscard]] std::string rewrite_formula_refs(std::string_view formula, const RefRewriter& rewrite);

// Writes one reference in A1 form, with its sheet part quoted when needed.
[[nodiscard]] std::string format_ref(const FormulaRef& ref);
// A sheet name as a formula writes it: quoted with apostrophes (inner ones doubled) unless it is a plain name.
[[nodiscard]] std::string quote_sheet_name(std::string_view name);

// Reads a reference such as A1, $A$1:$B$9, A:C, 2:5, Sheet1!A1 or 'My sheet'!$A$1 (the whole text); nothing otherwise.
[[nodiscard]] std::optional<FormulaRef> parse_reference(std::string_view text);

// A shared formula of the master cell moved to another cell: every relative part shifted by the offset;
// parts pushed off the sheet become #REF!.
[[nodiscard]] std::string shift_formula(std::string_view formula, std::int64_t row_offset, std::int64_t col_offset);

}  // namespace nivora::tools::sheets
