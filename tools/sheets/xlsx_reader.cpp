// The Office Open XML reader (xlsx, xlsm, xlam): sheets streamed element by element into sparse cells.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "tools/sheets/formula.hpp"
#include "tools/sheets/package.hpp"
#include "tools/sheets/workbook.hpp"

namespace nivora::tools::sheets {
namespace {

using Event = XmlReader::Event;

// Accepts digits only and demands that the whole text is used: "12a", "-1", empty text and values
// past 64 bits all give nullopt.
std::optional<std::uint64_t> parse_uint(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// from_chars takes neither leading spaces nor a plus sign, so both are stripped first, and
// trailing spaces too: " +1.5 " gives 1.5. Leftover characters give nullopt.
std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double v = 0;
  if (text.empty()) return std::nullopt;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// "B12" → (11, 1), 0-based; any size accepted here, the caller checks the sheet's limits.
bool parse_a1(std::string_view text, std::uint64_t& row, std::uint64_t& col) {
  std::size_t i = 0;
  col = 0;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    const char u = text[i] >= 'a' ? static_cast<char>(text[i] - 32) : text[i];
    // Letters count in base 26 with A as 1, so "AA" is 1 * 26 + 1 = 27, and the subtraction below
    // makes it column 26.
    col = col * 26 + static_cast<std::uint64_t>(u - 'A' + 1);
    // Stops long before col * 26 could wrap in 64 bits, however many letters the text has.
    if (col > (1ULL << 40)) return false;
    ++i;
  }
  // Both letters and a row number are needed, so "12" and "B" fail. On failure col may already
  // have been changed, and callers must not use it.
  if (i == 0 || i == text.size()) return false;
  auto r = parse_uint(text.substr(i));
  if (!r || *r == 0) return false;
  row = *r - 1;
  col -= 1;
  return true;
}

// OOXML text escapes: _xHHHH_ stands for the character U+HHHH.
std::string unescape_ooxml(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // An escape is exactly seven characters with the closing underscore at offset 6; the size test
    // guards that access. What does not match is copied one character at a time.
    if (text.compare(i, 2, "_x") == 0 && i + 7 <= text.size() && text[i + 6] == '_') {
      unsigned v = 0;
      const auto res = std::from_chars(text.data() + i + 2, text.data() + i + 6, v, 16);
      if (res.ec == std::errc{} && res.ptr == text.data() + i + 6) {
        base::utf8_append(out, v);
        // Goes past the whole escape and never rescans the result, so "_x005F_x000D_" becomes the
        // literal text "_x000D_".
        i += 7;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Most bytes the text of one cell (a string item, a value, a formula) may gather: Excel holds 32,767 characters in a
// cell and 8,192 in a formula, so this is generous, and a part that pieces together more (text runs between
// comments) is refused before it has cost more than this.
constexpr std::size_t kMaxCellTextBytes = 1u << 20;

std::expected<void, base::Failure> gather_cell_text(std::string& into, const std::string& piece) {
  // Tested before appending, so the text never grows past the limit.
  if (into.size() + piece.size() > kMaxCellTextBytes)
    return std::unexpected(base::too_large("XmlError: слишком длинный текст ячейки"));
  into += piece;
  return {};
}

// The text of a string item (<si>, <is>): its <t> runs, phonetic runs (<rPh>) left out. The reader stands on the
// item's start tag.
std::expected<std::string, base::Failure> read_string_item(XmlReader& xml) {
  std::string text;
  // The depth at the item's start tag includes the item itself. The end tag of a child brings the
  // depth back to this value, and only the item's own end tag takes it lower.
  const std::size_t item_depth = xml.depth();
  bool in_t = false;
  // While this is above zero, <t> text belongs to a phonetic run and is skipped, although in_t is
  // set.
  int phonetic = 0;
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == Event::Done) return std::unexpected(base::parse_failure("XmlError: документ оборван"));
    if (*e == Event::Start) {
      if (xml.local_name() == "rPh")
        ++phonetic;
      else if (xml.local_name() == "t")
        in_t = true;
    } else if (*e == Event::End) {
      // Escapes are resolved once, on the joined text of the runs.
      if (xml.depth() < item_depth) return unescape_ooxml(std::move(text));
      if (xml.local_name() == "rPh")
        --phonetic;
      else if (xml.local_name() == "t")
        in_t = false;
    } else if (*e == Event::Text && in_t && phonetic == 0) {
      if (auto ok = gather_cell_text(text, xml.text()); !ok) return std::unexpected(ok.error());
    }
  }
}

// Most bytes the strings read from a part may take in memory: what a part of its packed size can plausibly hold.
// Text deflates by a few times, so 32 bytes held per packed byte (and 32 MB for any part) is far above what real
// workbooks need, while a small part that inflates to gigabytes of distinct strings is refused before it has
// cost more than that.
std::uint64_t text_budget(const ZipPackage& package, const std::string& part) {
  // An unknown packed size counts as 0, which leaves the flat 32 MB.
  const std::uint64_t packed = package.packed_size(part).value_or(0);
  // The inner min keeps the multiplication from wrapping. A part of 1,000,000 packed bytes may
  // hold 33,554,432 + 32,000,000 = 65,554,432 bytes, unless kSheetTextBytes is lower.
  return std::min<std::uint64_t>(kSheetTextBytes, (32ULL << 20) + 32 * std::min<std::uint64_t>(packed, 1ULL << 40));
}

struct StyleInfo {
  std::vector<bool> date_xf;  // per cellXfs index
};

// Goes through the part once and judges each xf when it is met, so this relies on the number
// formats standing before cellXfs, as the format's schema orders them. Without a styles part the
// result is empty, and numbers are then never taken for dates.
std::expected<StyleInfo, base::Failure> read_styles(const ZipPackage& package, const std::string& part) {
  StyleInfo info;
  if (part.empty() || !package.has(part)) return info;
  auto source = package.stream(part, kMaxWholePartBytes);
  if (!source) return std::unexpected(source.error());
  std::unordered_map<std::uint32_t, std::string> custom;
  XmlReader xml(std::move(*source));
  bool in_xfs = false;
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == Event::Done) break;
    if (*e == Event::Start) {
      const auto name = xml.local_name();
      if (name == "numFmt") {
        auto id = parse_uint(xml.attr("numFmtId").value_or(""));
        if (id) custom[static_cast<std::uint32_t>(*id)] = xml.attr("formatCode").value_or("");
      } else if (name == "cellXfs") {
        in_xfs = true;
      } else if (name == "xf" && in_xfs) {
        // A missing or unreadable numFmtId counts as format 0, but the entry is still pushed:
        // cells refer to styles by position.
        const auto id = parse_uint(xml.attr("numFmtId").value_or("0")).value_or(0);
        const auto it = custom.find(static_cast<std::uint32_t>(id));
        info.date_xf.push_back(is_date_format(static_cast<std::uint32_t>(id), it == custom.end() ? "" : it->second));
        if (!xml.self_closing())
          if (auto skipped = xml.skip_element(); !skipped) return std::unexpected(skipped.error());
      }
    } else if (*e == Event::End && xml.local_name() == "cellXfs") {
      // The flag keeps out xf elements of other sections, such as cellStyleXfs, which have a
      // numbering of their own.
      in_xfs = false;
    }
  }
  return info;
}

// Returns the strings in file order, since a cell refers to one by its position. A workbook
// without the part gets an empty list, not a null pointer.
std::expected<std::shared_ptr<const std::vector<std::string>>, base::Failure> read_shared_strings(
    const ZipPackage& package, const std::string& part) {
  auto strings = std::make_shared<std::vector<std::string>>();
  if (part.empty() || !package.has(part)) return strings;
  auto source = package.stream(part);
  if (!source) return std::unexpected(source.error());
  XmlReader xml(std::move(*source));
  std::uint64_t total_bytes = 0;
  const std::uint64_t budget = text_budget(package, part);
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == Event::Done) break;
    if (*e == Event::Start && xml.local_name() == "si") {
      // An empty <si/> still takes a position in the table, so an empty string is stored; the call
      // to next takes the event that closes it.
      if (xml.self_closing()) {
        (void)xml.next();
        strings->emplace_back();
        continue;
      }
      auto item = read_string_item(xml);
      if (!item) return std::unexpected(item.error());
      // Counts the string objects as well as their characters, so that very many short texts also
      // reach the budget. With a 32-byte std::string, a 10-byte text counts as 74.
      total_bytes += item->size() + 2 * sizeof(std::string);  // twice while the list regrows
      if (total_bytes > budget)
        return std::unexpected(base::too_large("таблица строк книги слишком велика для одного вызова: больше " +
                                               std::to_string(budget >> 20) + " МБ текстов"));
      strings->push_back(std::move(*item));
    }
  }
  return std::shared_ptr<const std::vector<std::string>>(std::move(strings));
}

// A cell's t attribute.
enum class XType : std::uint8_t { Number, Shared, Str, Inline, Bool, Error, Date, Other };

// An unknown value becomes Other, which read_cell handles as a number. A missing attribute is not
// seen here: the caller passes "n" for it.
XType xtype_of(std::string_view t) {
  if (t == "n") return XType::Number;
  if (t == "s") return XType::Shared;
  if (t == "str") return XType::Str;
  if (t == "inlineStr") return XType::Inline;
  if (t == "b") return XType::Bool;
  if (t == "e") return XType::Error;
  if (t == "d") return XType::Date;
  return XType::Other;
}

// A start tag's attribute with references resolved, copied only when it holds one: the view is valid until the
// reader moves on, `scratch` holds the resolved text.
std::optional<std::string_view> attr_view(const XmlReader& xml, std::string_view name, std::string& scratch) {
  // Compares the full name as written, prefix included, and looks at the raw value, so the common
  // case of no '&' copies nothing.
  for (const auto& [n, v] : xml.raw_attrs()) {
    if (n != name) continue;
    if (v.find('&') == std::string_view::npos) return v;
    if (auto resolved = xml.attr(name)) {
      // The next call with the same scratch may overwrite this text, so the caller must finish
      // with one view before asking for another.
      scratch = std::move(*resolved);
      return std::string_view(scratch);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Texts of a sheet's own cells (inline strings, formula results): a text seen before is stored once. Sheets tend
// to repeat a few texts many times; past a bound on distinct texts, new ones are simply added.
class TextPool {
 public:
  // Keeps a reference to the sheet's own list, which must outlive the pool.
  explicit TextPool(std::vector<std::string>& strings) : strings_(strings) {}
  std::uint32_t add(std::string text) {
    // Long texts are neither looked up nor indexed, which bounds the memory of the keys. Once the
    // index holds 65,536 entries it is no longer consulted, and each further text gets a new
    // place.
    if (text.size() <= kMaxKey && index_.size() < kMaxEntries) {
      // Stores the size of the list before the push, which is the place the new text will take
      // below. A repeat returns the earlier place and adds nothing to bytes_.
      const auto [it, inserted] = index_.try_emplace(text, static_cast<std::uint32_t>(strings_.size()));
      if (!inserted) return it->second;
    }
    bytes_ += text.size() + 2 * sizeof(std::string);  // twice while the list regrows
    strings_.push_back(std::move(text));
    return static_cast<std::uint32_t>(strings_.size() - 1);
  }
  // Bytes of the texts stored, with their string objects.
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // For a text that the caller puts into the list itself, past the pool, so that the budget still
  // covers it.
  void count(const std::string& text) { bytes_ += text.size() + 2 * sizeof(std::string); }

 private:
  static constexpr std::size_t kMaxKey = 64;
  static constexpr std::size_t kMaxEntries = 1u << 16;
  std::vector<std::string>& strings_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::uint64_t bytes_ = 0;
};

// Opening reads the relationships and the workbook part; shared strings and styles are loaded by
// the first read_sheet and reused. Each read_sheet streams its part through read_cells, which
// tracks positions and hands every non-empty cell element to read_cell to be decoded and stored.
class XlsxWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, base::Failure> open(const std::filesystem::path& path) {
    auto package = ZipPackage::open(path);
    if (!package) return std::unexpected(package.error());
    auto wb = std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook(std::move(*package)));
    if (auto ok = wb->load(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Workbook>(std::move(wb));
  }

  std::expected<SheetData, base::Failure> read_sheet(std::size_t index, SheetRequest request) override {
    if (index >= parts_.size()) return std::unexpected(std::string("нет такого листа"));
    // Strings and styles load together, and the flag is set only when both have succeeded, so a
    // failure leaves the next call to try again.
    if (!strings_loaded_) {
      auto strings = read_shared_strings(package_, shared_strings_part_);
      if (!strings) return std::unexpected(strings.error());
      shared_ = *strings;
      auto styles = read_styles(package_, styles_part_);
      if (!styles) return std::unexpected(styles.error());
      styles_ = std::move(*styles);
      strings_loaded_ = true;
    }
    SheetData sheet;
    sheet.shared_strings = shared_;
    sheet.date1904 = date1904_;
    // An engaged optional means the caller asked for this. read_cell and read_cells test it before
    // gathering anything, so an empty list differs from one not requested.
    if (request.formulas) sheet.formulas.emplace();
    if (request.merged) sheet.merged.emplace();
    sheet.keep = request.keep;
    // A sheet listed in the workbook without a usable part is returned empty, not as a failure.
    if (parts_[index].empty() || !package_.has(parts_[index])) {
      finish_sheet(sheet);
      return sheet;
    }
    auto source = package_.stream(parts_[index]);
    if (!source) return std::unexpected(source.error());
    // Room for the cells up front: a stored cell takes at least 16 bytes of the part. Pages of the reserve are
    // only touched as cells arrive, and no regrowth copies them.
    if (const auto size = package_.inflated_size(parts_[index])) {
      // A part of 16,000,000 inflated bytes reserves room for 1,000,000 cells; kMaxStoredCells
      // caps the reserve whatever size the package states.
      sheet.cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size / 16, kMaxStoredCells)));
      base::prefer_huge_pages(sheet.cells.data(), sheet.cells.capacity() * sizeof(RawCell));
    }
    // Must be set before read_cells, since read_cell compares the pool against it after each cell
    // with a value.
    sheet_text_budget_ = text_budget(package_, parts_[index]);
    XmlReader xml(std::move(*source));
    if (auto ok = read_cells(xml, sheet); !ok) return std::unexpected(ok.error());
    finish_sheet(sheet);
    return sheet;
  }

 private:
  explicit XlsxWorkbook(ZipPackage package) : package_(std::move(package)) { format_ = Format::Xlsx; }

  std::expected<void, base::Failure> load() {
    std::string workbook_part = "xl/workbook.xml";
    auto root_rels = read_relationships(package_, "_rels/.rels", "");
    if (!root_rels) return std::unexpected(root_rels.error());
    for (const auto& rel : *root_rels)
      if (rel.type.ends_with("/officeDocument") && !rel.external) workbook_part = rel.target;
    if (!package_.has(workbook_part))
      return std::unexpected(base::parse_failure("в пакете нет части книги (xl/workbook.xml)"));
    const auto slash = workbook_part.rfind('/');
    // Relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" gives the base
    // "xl/" and the part "xl/_rels/workbook.xml.rels". A name without a slash gives an empty base.
    const std::string base = slash == std::string::npos ? "" : workbook_part.substr(0, slash + 1);
    const std::string rels_part =
        base + "_rels/" + workbook_part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
    auto rels = read_relationships(package_, rels_part, base);
    if (!rels) return std::unexpected(rels.error());
    // Maps the relationship ids used by the sheet elements to part names.
    std::unordered_map<std::string, std::string> targets;
    for (const auto& rel : *rels) {
      targets[rel.id] = rel.target;
      if (rel.type.ends_with("/sharedStrings")) shared_strings_part_ = rel.target;
      if (rel.type.ends_with("/styles")) styles_part_ = rel.target;
    }
    auto source = package_.stream(workbook_part, kMaxWholePartBytes);
    if (!source) return std::unexpected(source.error());
    XmlReader xml(std::move(*source));
    // The date system is the main namespace's workbookPr, a child of the root: Excel also writes an x14:workbookPr
    // of its own inside extLst, which says nothing about dates. The root is in the main namespace, so its prefix
    // (none, as a rule) is the main one.
    std::string main_prefix;
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) break;
      if (*e != Event::Start) continue;
      const auto name = xml.local_name();
      // What stands before the local name, colon included: "x14:" for x14:workbookPr and nothing
      // for workbookPr.
      const std::string_view prefix = xml.name().substr(0, xml.name().size() - name.size());
      // The root's start tag comes first, so main_prefix is set before any workbookPr is compared
      // with it.
      if (xml.depth() == 1) main_prefix = prefix;
      if (name == "workbookPr" && xml.depth() == 2 && prefix == main_prefix) {
        const auto d = xml.attr("date1904").value_or("");
        date1904_ = d == "1" || d == "true";
      } else if (name == "sheet") {
        auto sheet_name = xml.attr("name");
        if (!sheet_name) continue;
        auto rid = xml.attr("r:id");
        // A file may bind the relationships namespace to a prefix other than r, so the local name
        // is tried next.
        if (!rid) rid = xml.attr_local("id");
        const auto it = rid ? targets.find(*rid) : targets.end();
        sheet_names_.push_back(std::move(*sheet_name));
        // Name and part are pushed as a pair, with an empty part for an unknown id, so the index
        // given to read_sheet fits both lists. An element without a name adds to neither.
        parts_.push_back(it == targets.end() ? std::string() : it->second);
      }
    }
    return {};
  }

  // Makes one pass over the whole part and does not stop at the end of sheetData, because merged
  // ranges come after it. Positions are kept in 64 bits until the limits are checked.
  std::expected<void, base::Failure> read_cells(XmlReader& xml, SheetData& sheet) {
    struct SharedMaster {
      std::uint32_t row, col;
      std::string text;
    };
    // Shared formulas met so far, by their si index. The indexes belong to one sheet, so the map
    // lives for one call.
    std::unordered_map<std::string, SharedMaster> masters;
    // Rows and cells may leave out their r attribute, in which case they follow the one before:
    // after row r="5" the next row is the sixth, and after a cell C5 the next is in column D.
    std::uint64_t next_row = 0;
    std::uint64_t row = 0, next_col = 0;
    bool in_sheet_data = false;
    std::string scratch;
    TextPool pool(sheet.strings);
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) return {};
      if (*e == Event::End) {
        if (xml.local_name() == "sheetData") in_sheet_data = false;
        continue;
      }
      if (*e != Event::Start) continue;
      const auto name = xml.local_name();
      if (name == "sheetData") {
        in_sheet_data = true;
      } else if (name == "row" && in_sheet_data) {
        if (auto r = xml.attr("r"); r && parse_uint(*r) && *parse_uint(*r) > 0)
          row = *parse_uint(*r) - 1;
        else
          row = next_row;
        next_row = row + 1;
        next_col = 0;
      } else if (name == "c" && in_sheet_data) {
        // Starts from the implied position; a cell's own address replaces both parts of it. An
        // unreadable address fails the sheet, since the value could land in the wrong place.
        std::uint64_t r = row, c = next_col;
        if (auto ref = attr_view(xml, "r", scratch)) {
          if (!parse_a1(*ref, r, c))
            return std::unexpected(base::parse_failure("XmlError: неверный адрес ячейки «" + std::string(*ref) + "»"));
        }
        // Must precede the casts to 32 bits below, where a large row or column would wrap into a
        // valid one.
        if (r >= kMaxRows || c >= kMaxColumns) return std::unexpected(cell_outside_sheet_error(r, c));
        next_col = c + 1;
        // May overwrite scratch, which is why the address was parsed first. The type is turned
        // into an enum at once, before the next call reuses scratch.
        const XType type = xtype_of(attr_view(xml, "t", scratch).value_or("n"));
        const auto style = parse_uint(attr_view(xml, "s", scratch).value_or("0")).value_or(0);
        // A cell without content, often there just for its style, stores nothing, but it has
        // already moved next_col on and passed the limits check.
        if (xml.self_closing()) {
          (void)xml.next();
          continue;
        }
        if (auto ok = read_cell(xml, sheet, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c), type, style,
                                masters, pool);
            !ok)
          return ok;
      } else if (name == "mergeCell" && sheet.merged) {
        const std::string ref = xml.attr("ref").value_or("");
        const auto colon = std::find(ref.begin(), ref.end(), ':');
        std::uint64_t r1, c1, r2, c2;
        // A reference without a colon or with an unreadable corner is left out and does not fail
        // the sheet.
        if (colon != ref.end() && parse_a1(std::string_view(ref.begin(), colon), r1, c1) &&
            parse_a1(std::string_view(colon + 1, ref.end()), r2, c2) && r2 < kMaxRows && c2 < kMaxColumns) {
          // The corners are put in order, so "B3:A1" gives rows 0 to 2 and columns 0 to 1.
          sheet.merged->push_back(
              {static_cast<std::uint32_t>(std::min(r1, r2)), static_cast<std::uint32_t>(std::min(c1, c2)),
               static_cast<std::uint32_t>(std::max(r1, r2)), static_cast<std::uint32_t>(std::max(c1, c2))});
        }
      }
    }
  }

  // A template because the map's value type is local to read_cells and cannot be named here. The
  // reader must stand on the start tag of a cell that is not self-closing; on success it has
  // passed the cell's end tag.
  template <typename Masters>
  std::expected<void, base::Failure> read_cell(XmlReader& xml, SheetData& sheet, std::uint32_t r, std::uint32_t c,
                                               XType type, std::uint64_t style, Masters& masters, TextPool& pool) {
    const std::size_t cell_depth = xml.depth();
    std::string value;
    bool has_value = false;
    std::optional<std::string> inline_text;
    std::string formula;
    std::string formula_type, shared_index;
    bool formula_seen = false;
    // Says which element the coming text belongs to. An end tag resets it, so whitespace between
    // children is ignored. Text inside <is> never gets here, because read_string_item consumes it.
    enum { None, V, F } in = None;
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) return std::unexpected(base::parse_failure("XmlError: документ оборван"));
      if (*e == Event::End) {
        if (xml.depth() < cell_depth) break;
        in = None;
        continue;
      }
      if (*e == Event::Start) {
        const auto name = xml.local_name();
        if (name == "v") {
          in = V;
          // Set even for an empty <v>, which matters for type str, where an empty result is a real
          // value.
          has_value = true;
        } else if (name == "f") {
          in = F;
          formula_seen = true;
          // Attributes must be read now, while the reader is still on the start tag.
          formula_type = xml.attr("t").value_or("");
          shared_index = xml.attr("si").value_or("");
        } else if (name == "is") {
          auto text = read_string_item(xml);
          if (!text) return std::unexpected(text.error());
          inline_text = std::move(*text);
        }
        continue;
      }
      if (in == V) {
        if (auto ok = gather_cell_text(value, xml.text()); !ok) return ok;
      } else if (in == F) {
        if (auto ok = gather_cell_text(formula, xml.text()); !ok) return ok;
      }
    }
    // Handled before the value, because a cell without a stored value returns early below and
    // would lose its formula.
    if (sheet.formulas && formula_seen) {
      if (formula_type == "shared" && !shared_index.empty()) {
        if (!formula.empty()) {
          // Stored as a copy, as the text is moved out below, and even when this cell is not kept:
          // cells inside the requested range may depend on it.
          masters[shared_index] = {r, c, formula};
        } else if (auto it = masters.find(shared_index); it != masters.end()) {
          // A dependent cell has only the index and takes the master's text shifted by the
          // distance between them: with the master in C2 and this cell in C5 that is 3 rows and 0
          // columns. The signed type allows for cells above or left of the master. If no master
          // has been seen, no formula is recorded.
          formula = shift_formula(it->second.text, static_cast<std::int64_t>(r) - it->second.row,
                                  static_cast<std::int64_t>(c) - it->second.col);
        }
      }
      if (!formula.empty() && keeps_cell(sheet, r, c)) sheet.formulas->push_back({r, c, std::move(formula)});
    }
    RawCell cell;
    cell.row = r;
    cell.col = c;
    if (type == XType::Inline) {
      // The value of this type lies in <is>; without that element there is nothing to store.
      if (!inline_text) return {};
      cell.kind = RawKind::String;
      cell.string = pool.add(std::move(*inline_text));
    } else if (!has_value || (value.empty() && type != XType::Str)) {
      return {};  // no stored value (a formula never calculated writes an empty <v/>)
    } else if (type == XType::Shared) {
      const auto index = parse_uint(value);
      // A bad index fails the whole sheet, so that a text cell never goes missing unnoticed.
      if (!index || !sheet.shared_strings || *index >= sheet.shared_strings->size())
        return std::unexpected(base::parse_failure("XmlError: ссылка на несуществующую общую строку " + value));
      cell.kind = RawKind::String;
      cell.shared = true;
      cell.string = static_cast<std::uint32_t>(*index);
    } else if (type == XType::Str) {
      cell.kind = RawKind::String;
      // Inline text was already unescaped by read_string_item; the text of <v> has to be unescaped
      // here.
      cell.string = pool.add(unescape_ooxml(std::move(value)));
    } else if (type == XType::Bool) {
      cell.kind = RawKind::Bool;
      cell.number = (value == "1" || value == "true") ? 1 : 0;
    } else if (type == XType::Error) {
      const auto kind = error_kind_from_text(value);
      cell.kind = RawKind::Error;
      // An error text that is not recognised becomes ErrorKind::Value.
      cell.error = static_cast<std::uint8_t>(kind.value_or(ErrorKind::Value));
    } else if (type == XType::Date) {
      cell.kind = RawKind::IsoDateTime;
      cell.string = static_cast<std::uint32_t>(sheet.strings.size());
      // Dates are kept as text and bypass the pool, so their size is added by hand, and before the
      // move that empties value.
      pool.count(value);
      sheet.strings.push_back(std::move(value));
    } else {
      // Other types end here too, so text that is not a number fails the sheet whatever the t
      // attribute said.
      const auto number = parse_double(value);
      if (!number) return std::unexpected(base::parse_failure("XmlError: неверное число «" + value + "»"));
      cell.number = *number;
      // A style past the end of the table, as when there is no styles part, leaves a plain number.
      cell.kind = style < styles_.date_xf.size() && styles_.date_xf[style] ? RawKind::DateSerial : RawKind::Number;
    }
    // Tested after each cell, so the texts can go over the budget by no more than one cell's
    // worth.
    if (pool.bytes() > sheet_text_budget_)
      return std::unexpected(base::too_large("тексты листа распаковываются в слишком большой объём"));
    return store_cell(sheet, cell);
  }

  ZipPackage package_;
  // One entry per sheet name, in the same order; empty when the sheet has no known part.
  std::vector<std::string> parts_;
  std::string shared_strings_part_;
  std::string styles_part_;
  bool date1904_ = false;
  // Covers the styles as well as the strings.
  bool strings_loaded_ = false;
  std::uint64_t sheet_text_budget_ = kMaxWholePartBytes;
  // Handed to each SheetData by shared ownership, so sheets use one table without copying it.
  std::shared_ptr<const std::vector<std::string>> shared_;
  StyleInfo styles_;
};

}  // namespace

// Other translation units come in here, as XlsxWorkbook is in the unnamed namespace.
std::expected<std::unique_ptr<Workbook>, base::Failure> open_xlsx(const std::filesystem::path& path) {
  return XlsxWorkbook::open(path);
}

}  // namespace nivora::tools::sheets
