// Formula results an edit may have changed lose their cached value, so that no reader shows a number
// that was computed from the old content; spreadsheet programs recalculate them on load.
#include "tools/sheets/stale_results.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/formula.hpp"

namespace nivora::tools::sheets {
namespace {

constexpr std::size_t kAnySheet = static_cast<std::size_t>(-1);

struct Area {
  std::size_t sheet = 0;
  Box box;  // 1-based, inclusive
};

bool overlaps(const Box& a, const Box& b) {
  return a.r1 <= b.r2 && b.r1 <= a.r2 && a.c1 <= b.c2 && b.c1 <= a.c2;
}

struct FormulaCell {
  std::size_t sheet = 0;
  std::uint32_t row = 0, col = 0;
  std::optional<Box> array;  // the range an array formula fills
  std::vector<Area> reads;   // sheet kAnySheet: every sheet
  bool opaque = false;       // what it reads cannot be told from its text
  bool dropped = false;
};

bool word_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '\\' || c >= 0x80;
}

// Whether a formula (its references already written as #REF!) reads cells that its references do not
// name: defined names, structured references, other workbooks, or INDIRECT and OFFSET.
bool reads_hidden_cells(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < s.size() && !(s[j] == s[i] && (j + 1 >= s.size() || s[j + 1] != s[i]))) j += s[j] == s[i] ? 2 : 1;
      i = j + 1;
    } else if (c == '#') {
      ++i;
      while (i < s.size() && (word_char(static_cast<unsigned char>(s[i])) || s[i] == '/')) ++i;
      if (i < s.size() && (s[i] == '!' || s[i] == '?')) ++i;
    } else if (c == '[') {
      return true;
    } else if (std::isdigit(c)) {
      while (i < s.size() && (word_char(static_cast<unsigned char>(s[i])) ||
                              ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'E' || s[i - 1] == 'e'))))
        ++i;
    } else if (word_char(c)) {
      const std::size_t start = i;
      while (i < s.size() && word_char(static_cast<unsigned char>(s[i]))) ++i;
      std::string word = base::lower_text(s.substr(start, i - start));
      if (word.starts_with("_xlfn.")) word.erase(0, 6);
      if (i < s.size() && s[i] == '(') {
        if (word == "indirect" || word == "offset") return true;
      } else if (i < s.size() && s[i] == '!') {
        ++i;  // a sheet name
      } else if (word != "true" && word != "false") {
        return true;  // a defined name
      }
    } else {
      ++i;
    }
  }
  return false;
}

// Sheet names compare without regard to case; `lowered` holds the workbook's names in lower case.
std::optional<std::size_t> sheet_index(const std::vector<std::string>& lowered, const std::string& name) {
  auto it = std::find(lowered.begin(), lowered.end(), base::lower_text(name));
  if (it == lowered.end()) return std::nullopt;
  return static_cast<std::size_t>(it - lowered.begin());
}

Box box_of(const FormulaRef& ref) {
  const RefBound& a = ref.first;
  const RefBound& b = ref.last.value_or(ref.first);
  Box box;
  box.r1 = a.row && b.row ? std::min(*a.row, *b.row) : 1;
  box.r2 = a.row && b.row ? std::max(*a.row, *b.row) : kMaxRows;
  box.c1 = a.col && b.col ? std::min(*a.col, *b.col) : 1;
  box.c2 = a.col && b.col ? std::max(*a.col, *b.col) : kMaxColumns;
  return box;
}

FormulaCell analyse(const std::vector<std::string>& lowered, std::size_t sheet, std::uint32_t row, std::uint32_t col,
                    const std::string& text) {
  FormulaCell cell{sheet, row, col, std::nullopt, {}, false, false};
  if (text.find("#REF!") != std::string::npos) cell.opaque = true;  // a reference an edit may just have cut
  const std::string marked = rewrite_formula_refs(text, [&](FormulaRef& ref) {
    if (!ref.external && !ref.invalid) {
      std::size_t on = sheet;
      if (ref.last_sheet) {
        on = kAnySheet;
      } else if (ref.sheet) {
        auto found = sheet_index(lowered, *ref.sheet);
        if (!found) cell.opaque = true;
        on = found.value_or(kAnySheet);
      }
      if (ref.first.row || ref.first.col) cell.reads.push_back(Area{on, box_of(ref)});
    }
    ref.invalid = true;
  });
  if (reads_hidden_cells(marked)) cell.opaque = true;
  return cell;
}

}  // namespace

std::expected<void, base::Failure> drop_stale_results(XlsxEditor& editor) {
  const std::size_t count = editor.sheets().size();
  std::vector<Area> changed;
  for (std::size_t i = 0; i < count; ++i) {
    SheetModel* model = editor.loaded_sheet(i);
    if (model == nullptr) continue;
    if (model->moved()) {
      changed.push_back(Area{i, Box{1, 1, kMaxRows, kMaxColumns}});
      continue;
    }
    for (const auto& row : model->rows())
      for (const auto& cell : row.cells)
        if (cell.changed) changed.push_back(Area{i, Box{row.r, cell.col, row.r, cell.col}});
  }
  if (changed.empty()) return {};

  // Every formula of the workbook, shared ones expanded from their master cell.
  std::vector<std::string> lowered;
  for (const auto& entry : editor.sheets()) lowered.push_back(base::lower_text(entry.name));
  std::vector<FormulaCell> formulas;
  std::vector<SheetModel*> models(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    if (!editor.sheets()[i].worksheet || editor.sheets()[i].part.empty()) continue;
    auto model = editor.sheet(i);
    if (!model) return std::unexpected(model.error());
    models[i] = *model;
    // The parsed rows' cells and, without parsing them, those of the other rows that hold a formula.
    auto unparsed = (*model)->unparsed_formula_cells();
    if (!unparsed) return std::unexpected(unparsed.error());
    struct Found {
      std::uint32_t row, col;
      SheetModel::Formula f;
    };
    std::vector<Found> found;
    auto add = [&](std::uint32_t row, const CellRec& cell) {
      if (cell.inner.find('f') == std::string_view::npos) return;
      if (auto f = SheetModel::formula_element(cell)) found.push_back(Found{row, cell.col, std::move(*f)});
    };
    for (const auto& row : (*model)->rows())
      for (const auto& cell : row.cells) add(row.r, cell);
    for (const auto& entry : *unparsed) add(entry.row, entry.cell);
    std::vector<const Found*> masters;
    for (const auto& entry : found)
      if (entry.f.type == "shared" && !entry.f.text.empty()) masters.push_back(&entry);
    for (const auto& [row, col, f] : found) {
      std::string text = f.text;
      if (f.type == "shared" && text.empty()) {
        auto master = std::find_if(masters.begin(), masters.end(), [&](const Found* m) { return m->f.si == f.si; });
        if (master == masters.end()) continue;
        text = shift_formula((*master)->f.text, static_cast<std::int64_t>(row) - (*master)->row,
                             static_cast<std::int64_t>(col) - (*master)->col);
      }
      if (text.empty()) continue;
      FormulaCell analysed = analyse(lowered, i, row, col, text);
      if ((f.type == "array" || f.type == "dataTable") && !f.ref.empty()) analysed.array = parse_box(f.ref);
      formulas.push_back(std::move(analysed));
    }
  }

  // Drop every formula that reads a changed cell, then every formula that reads a dropped one. Past a
  // budget of comparisons, every formula that reads anything is dropped: coarser, never stale.
  const std::uint64_t budget = 200'000'000;
  std::uint64_t spent = 0;
  for (bool more = true; more;) {
    more = false;
    for (auto& formula : formulas) {
      if (formula.dropped) continue;
      bool stale = formula.opaque || (spent > budget && !formula.reads.empty());
      for (std::size_t r = 0; !stale && r < formula.reads.size(); ++r) {
        const Area& read = formula.reads[r];
        spent += changed.size();
        stale = std::any_of(changed.begin(), changed.end(), [&](const Area& area) {
          return (read.sheet == kAnySheet || read.sheet == area.sheet) && overlaps(read.box, area.box);
        });
      }
      if (!stale) continue;
      formula.dropped = true;
      more = true;
      const Box own = formula.array.value_or(Box{formula.row, formula.col, formula.row, formula.col});
      changed.push_back(Area{formula.sheet, own});
    }
  }

  for (const auto& formula : formulas) {
    if (!formula.dropped) continue;
    SheetModel& model = *models[formula.sheet];
    const Box own = formula.array.value_or(Box{formula.row, formula.col, formula.row, formula.col});
    if (auto parsed = model.parse_rows(own.r1, own.r2); !parsed) return std::unexpected(parsed.error());
    auto& rows = model.rows();
    auto first =
        std::lower_bound(rows.begin(), rows.end(), own.r1, [](const RowRec& r, std::uint32_t v) { return r.r < v; });
    for (auto row = first; row != rows.end() && row->r <= own.r2; ++row) {
      for (auto& cell : row->cells)
        if (cell.col >= own.c1 && cell.col <= own.c2) model.drop_result(cell);
    }
  }
  return {};
}

}  // namespace nivora::tools::sheets
