// The xlsx package editor: parts are parsed only when an operation touches them, every other part is copied unchanged.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/failure.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/formula.hpp"
#include "tools/sheets/package.hpp"
#include "tools/sheets/zip_out.hpp"

namespace nivora::tools::sheets {

// A cell's stored type (the t attribute).
enum class CellType : std::uint8_t { None, Bool, Date, Error, InlineStr, Number, Shared, Str };

struct CellRec {
  std::uint32_t col = 0;    // 1-based
  std::int32_t style = -1;  // s attribute; -1 when absent
  CellType type = CellType::None;
  bool changed = false;    // an operation set its content (stale_results reads it)
  std::string_view extra;  // other attributes as written, each with a leading space
  std::string_view inner;  // the children (f, v, is, …) as written
};

struct RowRec {
  std::uint32_t r = 0;         // 1-based
  std::string attrs;           // attributes other than r and spans, each with a leading space
  std::vector<CellRec> cells;  // sorted by column
};

// A range as the sheet stores it (0 for a missing bound on an axis: whole rows or columns).
struct Box {
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;  // 1-based, inclusive
};

enum class Axis { Rows, Columns };

// A worksheet is kept as its part's text. Its rows are first only located (byte ranges and cell columns); a row is
// parsed into cells when an operation touches it, and every untouched row is written back byte for byte. A sheet
// whose rows cannot be located that way (shared formulas, rows out of order, comments or unusual markup among the
// rows) is parsed whole up front.
class SheetModel {
 public:
  // Reads a worksheet part; the raw text is kept and cells point into it until they change.
  [[nodiscard]] static std::expected<std::unique_ptr<SheetModel>, base::Failure> load(std::string raw);

  // The parsed rows: every row of the sheet after expand(), else only the rows touched so far.
  [[nodiscard]] std::vector<RowRec>& rows() { return rows_; }
  [[nodiscard]] const std::vector<RowRec>& rows() const { return rows_; }
  // Parses every row not parsed yet, for operations that walk or move all of them.
  [[nodiscard]] std::expected<void, base::Failure> expand();
  // Whether the text of the rows not parsed yet may hold `needle` (false once every row is parsed).
  [[nodiscard]] bool unparsed_rows_mention(std::string_view needle) const;
  // The cells with a formula among the rows not parsed yet, in row order, each with its row number; found from the
  // rows' markup without parsing those rows, which stay as they are.
  struct RowCell {
    std::uint32_t row = 0;
    CellRec cell;
  };
  [[nodiscard]] std::expected<std::vector<RowCell>, base::Failure> unparsed_formula_cells();
  // Parses the rows from `first` to `last` not parsed yet.
  [[nodiscard]] std::expected<void, base::Failure> parse_rows(std::uint32_t first, std::uint32_t last);
  // The cell, created (with its row) when absent; fails when its row's markup is broken.
  [[nodiscard]] std::expected<CellRec*, base::Failure> cell(std::uint32_t row, std::uint32_t col);
  // Highest row number holding a cell; 0 without cells.
  [[nodiscard]] std::uint32_t max_row() const;
  // Keeps text alive for cells that changed.
  std::string_view keep(std::string text);

  // Cell contents. Writing never changes the style.
  void set_empty(CellRec& cell);
  void set_number(CellRec& cell, double value);
  void set_bool(CellRec& cell, bool value);
  // Refuses a text longer than a cell can hold.
  [[nodiscard]] std::expected<void, base::Failure> set_text(CellRec& cell, std::string_view text);
  // A new formula: the cached value goes, so no reader shows a result that was not recalculated.
  void set_formula(CellRec& cell, std::string_view formula);
  // The formula text changed in place (references moved or renamed); its attributes and cached value stay.
  void replace_formula(CellRec& cell, std::string_view formula);
  // The range of an array formula moved.
  void set_array_ref(CellRec& cell, std::string_view ref);
  // The formula of a cell (text of its f element), if any.
  [[nodiscard]] static std::optional<std::string> formula_of(const CellRec& cell);
  // An array formula's range written on this cell, if any.
  [[nodiscard]] static std::optional<std::string> array_ref_of(const CellRec& cell);
  // A formula cell's f element: its text and its t, si and ref attributes.
  struct Formula {
    std::string text, type, si, ref;
  };
  [[nodiscard]] static std::optional<Formula> formula_element(const CellRec& cell);
  // Drops the cell's cached result, keeping its formula (a cell without one is left empty).
  void drop_result(CellRec& cell);
  // Rows or columns of the sheet were inserted or deleted, so any of its cells may hold other content.
  void mark_moved() { moved_ = true; }
  [[nodiscard]] bool moved() const { return moved_; }

  // Everything outside sheetData, as a document; parsed on first use.
  [[nodiscard]] std::expected<pugi::xml_document*, base::Failure> skeleton();
  [[nodiscard]] std::string_view prefix() const { return prefix_; }
  void touch() { dirty_ = true; }
  [[nodiscard]] bool dirty() const { return dirty_; }
  // The part's new text as pieces: views into the original text for untouched rows, the rest kept by the model.
  [[nodiscard]] std::expected<Pieces, base::Failure> serialize();

 private:
  // A row of the part not parsed yet: where its element lies and the columns of its cells.
  struct RowSpan {
    std::uint32_t r = 0;
    std::uint32_t first_col = 0, last_col = 0;  // 1-based; 0 when the row holds no cell
    std::size_t begin = 0, end = 0;             // the row element's bytes in raw_
    bool parsed = false;                        // moved into rows_
  };

  SheetModel() = default;
  std::expected<void, base::Failure> parse();
  // Locates the rows of [begin, end), the content of sheetData; false when the full parse must do.
  bool index_rows(std::size_t begin, std::size_t end);
  // The rows of [begin, end) appended to `spans`, r left 0 for a row that gives no number; false when the markup
  // needs the full parse or a row runs past `end`.
  bool locate_rows(std::size_t begin, std::size_t end, std::vector<RowSpan>& spans) const;
  // The row whose start tag `xml` has just read; `base` is the offset of the reader's text in raw_.
  std::expected<RowRec, base::Failure> parse_row(XmlReader& xml, std::size_t base, std::uint32_t number);
  std::expected<RowRec, base::Failure> parse_span(const RowSpan& span);
  void append_row(std::string& out, const RowRec& row) const;

  std::string raw_;
  std::string prefix_;          // the namespace prefix of the sheet's elements ("" or "x:")
  std::size_t head_end_ = 0;    // where <sheetData starts
  std::size_t tail_start_ = 0;  // just past </sheetData>
  std::vector<RowRec> rows_;    // sorted by r
  bool lazy_ = false;           // rows are located in spans_ and parsed on demand
  std::vector<RowSpan> spans_;  // lazy: every row of the part, in order
  std::deque<std::string> kept_;
  std::unique_ptr<pugi::xml_document> skeleton_;
  bool dirty_ = false;
  bool moved_ = false;
};

// The workbook's styles part, edited in place: records are reused when an identical one exists.
class Styles {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Styles>, base::Failure> load(const std::string& xml);
  [[nodiscard]] static std::unique_ptr<Styles> create_default();

  struct Change {
    std::optional<bool> bold, italic, wrap;
    std::optional<double> size;
    std::optional<std::string> font_color;  // ARGB
    std::optional<std::string> fill;        // ARGB
    std::optional<std::string> number_format;
  };
  // The cellXfs index of `xf` with the change applied (an existing identical record when there is one).
  [[nodiscard]] std::uint32_t derive(std::int32_t xf, const Change& change);
  [[nodiscard]] std::size_t xf_count() const;
  [[nodiscard]] std::string serialize() const;

 private:
  std::uint32_t find_or_add(pugi::xml_node list, pugi::xml_node candidate);
  std::uint32_t number_format_id(const std::string& code);
  pugi::xml_document doc_;
};

struct SheetEntry {
  std::string name;
  std::string part;  // package part name; empty when the relationship is missing
  bool worksheet = true;
};

class XlsxEditor {
 public:
  // Errors carry the editor's kind prefix: "IoError: ", "ZipError: ", "XmlError: ", "Uft8Error: ".
  [[nodiscard]] static std::expected<std::unique_ptr<XlsxEditor>, base::Failure> open(
      const std::filesystem::path& path);

  [[nodiscard]] const std::vector<SheetEntry>& sheets() const { return sheets_; }
  [[nodiscard]] std::optional<std::size_t> find_sheet(std::string_view exact_name) const;
  // The sheet ready for editing; fails for a chart sheet or a missing part.
  [[nodiscard]] std::expected<SheetModel*, base::Failure> sheet(std::size_t index);
  // The sheet's model when an operation has loaded it, else null.
  [[nodiscard]] SheetModel* loaded_sheet(std::size_t index) const {
    return index < models_.size() ? models_[index].get() : nullptr;
  }
  [[nodiscard]] std::expected<Styles*, base::Failure> styles();

  // Asks spreadsheet programs to recalculate every formula on load, and drops the calculation chain.
  void request_full_recalc();

  // Sheet operations: the name checks are the caller's.
  [[nodiscard]] std::expected<void, base::Failure> add_sheet(const std::string& name);
  [[nodiscard]] std::expected<void, base::Failure> rename_sheet(std::size_t index, const std::string& name);
  [[nodiscard]] std::expected<void, base::Failure> delete_sheet(std::size_t index);

  // Defined names of workbook.xml.
  [[nodiscard]] std::expected<pugi::xml_document*, base::Failure> workbook_doc();
  void touch_workbook() { workbook_dirty_ = true; }
  // Sets (or replaces) the hidden filter name of a sheet.
  [[nodiscard]] std::expected<void, base::Failure> set_filter_name(std::size_t index, const std::string& reference);

  // Rewrites every reference to the sheet `index` (formulas on all sheets, defined names, charts) for `count` rows
  // or columns inserted before `at` or deleted from `at` on; references into a deleted band become #REF!, and an
  // insertion that would push a reference off the sheet is refused.
  [[nodiscard]] std::expected<void, base::Failure> rewrite_references(std::size_t index, Axis axis, std::uint32_t at,
                                                                      std::uint32_t count, bool deleting);
  // Parts that block moving rows or columns of a sheet (tables, drawings, comments, pivot tables); a message
  // naming them, or nothing.
  [[nodiscard]] std::optional<std::string> structure_blockers(std::size_t index) const;

  [[nodiscard]] std::expected<std::string, base::Failure> serialize();

 private:
  XlsxEditor() = default;
  std::expected<void, base::Failure> load();
  std::expected<pugi::xml_document*, base::Failure> rels_doc();
  std::expected<pugi::xml_document*, base::Failure> content_types_doc();
  // Applies `rewrite` (formula text, name of the sheet it stands on or nothing) to every formula of the workbook that
  // may mention `needle`: cells, conditional formats and validations of the sheets whose part contains it (and of
  // `always`), defined names, and chart series.
  std::expected<void, base::Failure> rewrite_formulas(
      std::string_view needle, std::optional<std::size_t> always,
      const std::function<std::string(std::string_view, const std::optional<std::string>&)>& rewrite);
  std::expected<std::string, base::Failure> part_text(const std::string& name);
  void remove_part(const std::string& name);
  std::string sheet_rels_part(const std::string& part) const;

  ZipPackage package_;
  std::string workbook_part_;
  std::string workbook_rels_part_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::unique_ptr<SheetModel>> models_;  // parallel to sheets_; null until a sheet is edited
  std::unique_ptr<pugi::xml_document> workbook_;
  bool workbook_dirty_ = false;
  std::unique_ptr<pugi::xml_document> rels_;
  bool rels_dirty_ = false;
  std::unique_ptr<pugi::xml_document> content_types_;
  bool content_types_dirty_ = false;
  std::unique_ptr<Styles> styles_;
  std::string styles_part_;
  std::map<std::string, std::string> replaced_;  // part name → new bytes (added or changed parts)
  std::vector<std::string> removed_;
};

// A span [lo, hi] on one axis after `count` rows or columns were inserted before `at` (or deleted from `at` on):
// nothing when it lay wholly in the deleted band; an insertion pushes it on, clipped to `limit`.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> move_span(std::uint32_t lo, std::uint32_t hi,
                                                                               std::uint32_t at, std::uint32_t count,
                                                                               bool deleting, std::uint32_t limit);

// Bounds and ranges in sqref texts ("A1:B2 D4").
[[nodiscard]] std::optional<Box> parse_box(std::string_view text);
[[nodiscard]] std::string format_box(const Box& box);

// The children of an inline-string cell holding `text` (<is><t>…</t></is>), escaped for XML and OOXML.
[[nodiscard]] std::string inline_string_xml(std::string_view prefix, std::string_view text);
// A number as a cell's <v> holds it: the shortest text that reads back as the same double.
[[nodiscard]] std::string number_xml(double value);

// Small helpers for parts held as documents: names without their prefix, children by such a name, attributes set.
[[nodiscard]] std::string local(const char* name);
[[nodiscard]] pugi::xml_node child_local(pugi::xml_node node, std::string_view name);
[[nodiscard]] std::vector<pugi::xml_node> children_local(pugi::xml_node node, std::string_view name);
void set_attr(pugi::xml_node node, const char* name, const std::string& value);
struct XmlStringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The XML declaration every part written here starts with.
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
[[nodiscard]] std::string write_document(const pugi::xml_document& doc);

}  // namespace nivora::tools::sheets
