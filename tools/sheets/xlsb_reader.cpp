// The binary Open XML reader (xlsb): the records of the workbook, shared strings, styles and sheet parts.
#include <cstring>
#include <unordered_map>

#include "base/utf8.hpp"
#include "tools/sheets/package.hpp"
#include "tools/sheets/workbook.hpp"

namespace nivora::tools::sheets {
namespace {

base::Failure bad(std::string_view what) {
  return base::parse_failure("XlsbError: " + std::string(what));
}

// Copies the bytes instead of casting the pointer, because record fields may sit at unaligned
// offsets. The caller must already have checked that four bytes remain.
std::uint32_t le32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads records (type and size as 7-bit varints) one at a time from a streamed part.
class RecordStream {
 public:
  // Takes over the source, so one stream serves one pass over a part, and the buffer starts empty
  // and fills on the first read.
  explicit RecordStream(XmlSource source) : source_(std::move(source)) {}

  // False at the end of the part.
  std::expected<bool, base::Failure> next(std::uint32_t& type, std::string& data) {
    // The type takes at most two bytes, low seven bits first, and the high bit says that another
    // byte follows. The bytes 9C 01 give 0x1C + (1 << 7) = 156.
    std::uint32_t t = 0;
    for (int i = 0; i < 2; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      if (**b < 0) {
        // The part may end only before the first byte of a record. An end anywhere later means a
        // record was cut off and is a failure.
        if (i == 0) return false;
        return std::unexpected(bad("запись оборвана"));
      }
      t |= static_cast<std::uint32_t>(**b & 0x7F) << (7 * i);
      if ((**b & 0x80) == 0) break;
    }
    // The size has the same coding in up to four bytes, so it can reach 28 bits, about 268
    // million.
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      if (**b < 0) return std::unexpected(bad("запись оборвана"));
      size |= static_cast<std::uint32_t>(**b & 0x7F) << (7 * i);
      if ((**b & 0x80) == 0) break;
    }
    type = t;
    // Checked before the resize, so that a damaged size field cannot ask for more than 64 MB.
    if (size > (64u << 20)) return std::unexpected(bad("запись слишком велика"));
    data.resize(size);
    // The payload may span several buffers: each turn copies what the buffer still holds, at most
    // the rest of the record, and refills when it is used up. An empty record skips the loop and
    // leaves data empty.
    for (std::uint32_t i = 0; i < size;) {
      if (pos_ >= end_ && !refill()) return std::unexpected(bad("запись оборвана"));
      const std::size_t take = std::min<std::size_t>(size - i, end_ - pos_);
      std::memcpy(data.data() + i, buffer_ + pos_, take);
      pos_ += take;
      i += static_cast<std::uint32_t>(take);
    }
    return true;
  }

 private:
  // Gives the next byte as 0 to 255, or -1 once the source returns nothing, which keeps the end of
  // the part apart from a failed read.
  std::expected<std::optional<int>, base::Failure> byte_raw() {
    if (pos_ >= end_) {
      auto got = source_(buffer_, sizeof buffer_);
      if (!got) return std::unexpected(got.error());
      pos_ = 0;
      end_ = *got;
      if (end_ == 0) return std::optional<int>(-1);
    }
    return std::optional<int>(static_cast<unsigned char>(buffer_[pos_++]));
  }
  std::expected<std::optional<int>, base::Failure> byte() { return byte_raw(); }
  // Used only inside a payload, where an ended source and a failed one have the same outcome: next
  // reports a cut-off record.
  bool refill() {
    auto got = source_(buffer_, sizeof buffer_);
    if (!got || *got == 0) return false;
    pos_ = 0;
    end_ = *got;
    return true;
  }

  XmlSource source_;
  char buffer_[65536];
  std::size_t pos_ = 0, end_ = 0;
};

// XLWideString at data[off]: a 32-bit character count and UTF-16LE characters; the offset moves past it.
bool wide_string(std::string_view data, std::size_t& off, std::string& out) {
  if (off + 4 > data.size()) return false;
  const std::uint32_t cch = le32(data.data() + off);
  off += 4;
  // This count marks a null string. It must be tested before the length check, which would refuse
  // it, and it reads as empty text.
  if (cch == 0xFFFFFFFF) {
    out.clear();
    return true;
  }
  // Dividing the remaining bytes avoids doubling cch, which could wrap in 32 bits. After this
  // check the loop can read two bytes per character without testing again.
  if (cch > (data.size() - off) / 2) return false;
  std::u32string chars;
  for (std::uint32_t i = 0; i < cch; ++i) {
    char32_t c = static_cast<unsigned char>(data[off]) | (static_cast<unsigned char>(data[off + 1]) << 8);
    off += 2;
    // A high surrogate is joined with the unit after it if that is a low one; i + 1 < cch keeps
    // the look-ahead inside the string. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < cch) {
      const char32_t low = static_cast<unsigned char>(data[off]) | (static_cast<unsigned char>(data[off + 1]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        off += 2;
        ++i;
      }
    }
    // A surrogate still here has no partner and becomes the replacement character, as it has no
    // UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    chars.push_back(c);
  }
  out = base::utf8_encode(chars);
  return true;
}

// Opening reads just the sheet list, the date system and the part names. Strings and styles wait
// for the first read_sheet and are then kept for later sheets, while each call streams its sheet
// part anew.
class XlsbWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, base::Failure> open(const std::filesystem::path& path) {
    auto package = ZipPackage::open(path);
    if (!package) return std::unexpected(package.error());
    // The constructor is private, so make_unique cannot reach it.
    auto wb = std::unique_ptr<XlsbWorkbook>(new XlsbWorkbook(std::move(*package)));
    if (auto ok = wb->load(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Workbook>(std::move(wb));
  }

  std::expected<SheetData, base::Failure> read_sheet(std::size_t index, SheetRequest request) override {
    // Formulas of this format are not decoded: the sheet gives none.
    if (index >= parts_.size()) return std::unexpected(std::string("нет такого листа"));
    // The flag is set only after both tables have loaded, so a failed load is tried again on the
    // next call.
    if (!loaded_) {
      if (auto ok = load_strings_and_styles(); !ok) return std::unexpected(ok.error());
      loaded_ = true;
    }
    SheetData sheet;
    sheet.shared_strings = sst_;
    sheet.date1904 = date1904_;
    sheet.keep = request.keep;
    // A sheet whose relationship or part is absent still counts as a sheet and comes back empty.
    if (parts_[index].empty() || !package_.has(parts_[index])) {
      finish_sheet(sheet);
      return sheet;
    }
    auto source = package_.stream(parts_[index]);
    if (!source) return std::unexpected(source.error());
    RecordStream records(std::move(*source));
    std::uint32_t type = 0;
    std::string data;
    // Cell records carry a column but no row: each belongs to the last row header read, so the
    // records must be taken in order.
    std::uint32_t row = 0;
    while (true) {
      auto more = records.next(type, data);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (type == 0) {  // BrtRowHdr
        if (data.size() >= 4) row = le32(data.data());
        continue;
      }
      // Each cell record used here begins with four bytes of column and four holding the style,
      // hence the minimum of 8. Other records of the part are passed over.
      if (type < 1 || type > 11 || data.size() < 8) continue;
      RawCell c;
      c.row = row;
      c.col = le32(data.data());
      // The style number is the low 24 bits; the top byte holds other data and must be masked off,
      // so 0x01000005 is style 5.
      const std::uint32_t style = le32(data.data() + 4) & 0xFFFFFF;
      // A style number past the end of the table counts as not a date, so the cell stays a plain
      // number.
      const bool date = style < date_xf_.size() && date_xf_[style];
      // A break inside the switch leaves only the switch, so records too short for their type
      // clear this flag and are dropped after it, without failing the sheet.
      bool keep = true;
      switch (type) {
        case 2:  // BrtCellRk
          if (data.size() < 12) {
            keep = false;
            break;
          }
          c.number = rk_number(le32(data.data() + 8));
          c.kind = date ? RawKind::DateSerial : RawKind::Number;
          break;
        case 3:   // BrtCellError
        case 11:  // BrtFmlaError
          c.kind = RawKind::Error;
          // The error code is the byte after the 8-byte cell header; a code with no known kind
          // becomes ErrorKind::Value.
          c.error = static_cast<std::uint8_t>(
              binary_error_kind(data.size() > 8 ? static_cast<std::uint8_t>(data[8]) : 0).value_or(ErrorKind::Value));
          break;
        case 4:   // BrtCellBool
        case 10:  // BrtFmlaBool
          c.kind = RawKind::Bool;
          c.number = data.size() > 8 && data[8] != 0 ? 1 : 0;
          break;
        case 5:  // BrtCellReal
        case 9:  // BrtFmlaNum
          if (data.size() < 16) {
            keep = false;
            break;
          }
          std::memcpy(&c.number, data.data() + 8, 8);
          c.kind = date ? RawKind::DateSerial : RawKind::Number;
          break;
        case 6:    // BrtCellSt
        case 8: {  // BrtFmlaString
          std::size_t off = 8;
          std::string text;
          if (!wide_string(data, off, text)) {
            keep = false;
            break;
          }
          c.kind = RawKind::String;
          // The index is taken before the push, so it is the place the text is about to fill in
          // the sheet's own list.
          c.string = static_cast<std::uint32_t>(sheet.strings.size());
          sheet.strings.push_back(std::move(text));
          break;
        }
        case 7: {  // BrtCellIsst
          if (data.size() < 12) {
            keep = false;
            break;
          }
          const std::uint32_t isst = le32(data.data() + 8);
          // An index outside the shared table drops the cell, whereas the xlsx reader fails the
          // sheet for it.
          if (!sst_ || isst >= sst_->size()) {
            keep = false;
            break;
          }
          c.kind = RawKind::String;
          // Tells that c.string indexes the shared table and not sheet.strings.
          c.shared = true;
          c.string = isst;
          break;
        }
        default:
          keep = false;  // BrtCellBlank
      }
      if (!keep) continue;
      // Comes after the drop test, so blank cells outside the limits do no harm, while a cell with
      // a value there fails the whole sheet.
      if (c.row >= kMaxRows || c.col >= kMaxColumns) return std::unexpected(cell_outside_sheet_error(c.row, c.col));
      if (auto stored = store_cell(sheet, c); !stored) return std::unexpected(stored.error());
    }
    finish_sheet(sheet);
    return sheet;
  }

 private:
  explicit XlsbWorkbook(ZipPackage package) : package_(std::move(package)) { format_ = Format::Xlsb; }

  std::expected<void, base::Failure> load() {
    std::string workbook_part = "xl/workbook.bin";
    auto root = read_relationships(package_, "_rels/.rels", "");
    if (!root) return std::unexpected(root.error());
    for (const auto& rel : *root)
      if (rel.type.ends_with("/officeDocument") && !rel.external) workbook_part = rel.target;
    if (!package_.has(workbook_part) || !workbook_part.ends_with(".bin"))
      return std::unexpected(bad("в пакете нет двоичной части книги"));
    auto rels = read_relationships(package_, "xl/_rels/workbook.bin.rels", "xl/");
    if (!rels) return std::unexpected(rels.error());
    // Sheets name their part by relationship id, so the ids must be mapped before the workbook
    // records are read.
    std::unordered_map<std::string, std::string> targets;
    for (const auto& rel : *rels) {
      targets[rel.id] = rel.target;
      if (rel.type.ends_with("/sharedStrings")) strings_part_ = rel.target;
      if (rel.type.ends_with("/styles")) styles_part_ = rel.target;
    }
    auto source = package_.stream(workbook_part);
    if (!source) return std::unexpected(source.error());
    RecordStream records(std::move(*source));
    std::uint32_t type = 0;
    std::string data;
    while (true) {
      auto more = records.next(type, data);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (type == 153 && data.size() >= 4) {  // BrtWbProp
        date1904_ = (le32(data.data()) & 1) != 0;
      } else if (type == 156 && data.size() >= 12) {  // BrtBundleSh
        // The two strings follow 8 fixed bytes and lie back to back; the first call moves off to
        // the start of the second.
        std::size_t off = 8;
        std::string rel_id, name;
        if (!wide_string(data, off, rel_id) || !wide_string(data, off, name)) continue;
        const auto it = targets.find(rel_id);
        sheet_names_.push_back(std::move(name));
        // Pushed together with the name, with an empty part when the id is unknown, so that one
        // index fits both lists.
        parts_.push_back(it == targets.end() ? std::string() : it->second);
      }
    }
    return {};
  }

  std::expected<void, base::Failure> load_strings_and_styles() {
    auto strings = std::make_shared<std::vector<std::string>>();
    std::uint32_t type = 0;
    std::string data;
    if (!strings_part_.empty() && package_.has(strings_part_)) {
      auto source = package_.stream(strings_part_);
      if (!source) return std::unexpected(source.error());
      RecordStream records(std::move(*source));
      std::uint64_t bytes = 0;
      while (true) {
        auto more = records.next(type, data);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (type != 19 || data.empty()) continue;  // BrtSSTItem
        // One byte of flags stands before the text.
        std::size_t off = 1;
        std::string text;
        // An unreadable item is stored as empty text, not skipped, because cells refer to strings
        // by position and a gap would shift every later one.
        if (!wide_string(data, off, text)) text.clear();
        bytes += text.size() + 2 * sizeof(std::string);  // twice while the list regrows
        if (bytes > kSheetTextBytes) return std::unexpected(bad("слишком большая таблица строк"));
        strings->push_back(std::move(text));
      }
    }
    sst_ = std::move(strings);
    if (!styles_part_.empty() && package_.has(styles_part_)) {
      auto source = package_.stream(styles_part_);
      if (!source) return std::unexpected(source.error());
      RecordStream records(std::move(*source));
      std::unordered_map<std::uint32_t, std::string> formats;
      bool in_cell_xfs = false;
      // Formats are only collected here and resolved after the last record, so the order of format
      // and style records does not matter. A read that fails midway also leaves date_xf_ untouched
      // for the next try.
      std::vector<std::uint32_t> xf_formats;
      while (true) {
        auto more = records.next(type, data);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (type == 44 && data.size() >= 6) {  // BrtFmt
          std::size_t off = 2;
          std::string code;
          if (wide_string(data, off, code))
            formats[static_cast<std::uint8_t>(data[0]) |
                    (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[1])) << 8)] = code;
        } else if (type == 617) {
          in_cell_xfs = true;
        } else if (type == 618) {
          in_cell_xfs = false;
        } else if (type == 47 && in_cell_xfs && data.size() >= 4 && xf_formats.size() < 65536) {
          xf_formats.push_back(static_cast<std::uint8_t>(data[2]) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[3])) << 8));
        }
      }
      for (const auto f : xf_formats) {
        const auto it = formats.find(f);
        // A format number without a code of its own is judged with an empty code.
        date_xf_.push_back(is_date_format(f, it == formats.end() ? "" : it->second));
      }
    }
    return {};
  }

  ZipPackage package_;
  // Runs parallel to sheet_names_; an empty entry is a sheet without a part.
  std::vector<std::string> parts_;
  std::string strings_part_, styles_part_;
  // Null until the first read_sheet. Each SheetData shares ownership, so the list lives on after
  // the workbook is gone.
  std::shared_ptr<const std::vector<std::string>> sst_;
  std::vector<bool> date_xf_;
  bool date1904_ = false;
  bool loaded_ = false;
};

}  // namespace

// XlsbWorkbook sits in the unnamed namespace, so other translation units open one through this
// function.
std::expected<std::unique_ptr<Workbook>, base::Failure> open_xlsb(const std::filesystem::path& path) {
  return XlsbWorkbook::open(path);
}

}  // namespace nivora::tools::sheets
