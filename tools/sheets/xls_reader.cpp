// The legacy binary workbook reader: the compound file container and the BIFF8 records of Excel 97–2003.
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "tools/sheets/workbook.hpp"

#include "base/utf8.hpp"

namespace nivora::tools::sheets {
namespace {

// Reads a legacy workbook held entirely in memory. CompoundFile follows sector chains to pull the
// workbook stream out of the container, and XlsWorkbook walks that stream's records. The globals
// are read once at opening and give the sheet names and offsets, the shared strings and the table
// of date styles, on which the later reading of sheets depends. read_sheet starts a new
// RecordReader at a sheet's offset, turns records into RawCells for store_cell and closes with
// finish_sheet. Records and Segments are views into the stream, so it must stay alive and
// unchanged while they are in use.
constexpr std::uint64_t kMaxFileBytes = 1ULL << 30;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kBiff8Rows = 65'536;
// Columns come from 16-bit fields and can exceed this, whereas a 16-bit row cannot reach
// kBiff8Rows.
constexpr std::uint32_t kBiff8Columns = 256;

// Little-endian: the bytes 09 08 give 0x0809. Going through unsigned char stops bytes from 0x80 up
// from being sign-extended into the high half. The caller makes sure the bytes exist; the same
// holds for u32 and f64.
std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t u32(const char* p) {
  return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
// Copied rather than cast, since a value in a record may sit at an unaligned address.
double f64(const char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// The file is not the workbook it claims to be (or is cut short, or holds what this reader cannot take).
base::Failure bad(std::string_view what) {
  return base::parse_failure("XlsError: " + std::string(what));
}

// A workbook of Excel 95 or earlier (BIFF `biff`, 2 to 5), which LibreOffice still opens.
std::string too_old(int biff) {
  const char* version = biff >= 5 ? "Excel 5.0/95" : biff == 4 ? "Excel 4.0" : biff == 3 ? "Excel 3.0" : "Excel 2.x";
  return bad(std::string("книга в формате ") + version + " (BIFF" + std::to_string(biff) +
             ") — он старше Excel 97, и такие книги здесь не читаются. Откройте её в LibreOffice Calc или Excel и "
             "сохраните как .xlsx");
}

// The streams of a compound file (OLE2) by name.
class CompoundFile {
 public:
  // The order is fixed: the allocation table comes first because the directory, the mini table and
  // the mini stream are themselves chains through it, and the root entry that locates the mini
  // stream comes from the directory.
  static std::expected<CompoundFile, base::Failure> open(std::string bytes) {
    CompoundFile cf;
    cf.data_ = std::move(bytes);
    const std::string& d = cf.data_;
    // The 512-byte minimum also covers the fixed header reads below, the last being the table
    // entry at 0x4C + 108 * 4 = 508.
    if (d.size() < 512 || std::memcmp(d.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0)
      return std::unexpected(bad("не файл Excel 97–2003 (нет заголовка составного документа)"));
    const std::uint16_t shift = u16(d.data() + 0x1E);
    const std::uint16_t mini_shift = u16(d.data() + 0x20);
    // Keeps sectors between 128 and 65,536 bytes, so the shifts and the divisions by the sector
    // size below are well defined. The usual 9 and 6 give 512 and 64.
    if (shift < 7 || shift > 16 || mini_shift > shift) return std::unexpected(bad("неверный размер сектора"));
    cf.sector_ = 1u << shift;
    cf.mini_sector_ = 1u << mini_shift;
    cf.cutoff_ = u32(d.data() + 0x38);
    const std::uint32_t fat_sectors = u32(d.data() + 0x2C);
    const std::uint32_t dir_start = u32(d.data() + 0x30);
    const std::uint32_t minifat_start = u32(d.data() + 0x3C);
    std::uint32_t difat_next = u32(d.data() + 0x44);
    const std::uint32_t difat_count = u32(d.data() + 0x48);
    const std::uint64_t total_sectors = d.size() / cf.sector_;
    // Bounds the table by what the file can hold before a list is built from a declared count.
    if (fat_sectors > total_sectors) return std::unexpected(bad("неверная таблица размещения"));
    std::vector<std::uint32_t> fat_list;
    // The header itself has room for 109 table sector numbers; larger files continue the list in
    // the DIFAT sectors read next.
    for (int i = 0; i < 109 && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(d.data() + 0x4C + i * 4));
    for (std::uint32_t k = 0; k < difat_count && fat_list.size() < fat_sectors; ++k) {
      const char* sector = cf.sector_at(difat_next);
      if (sector == nullptr) return std::unexpected(bad("неверная цепочка DIFAT"));
      // The last four bytes of a DIFAT sector link to the next one, so 512 bytes hold 127 numbers
      // and the link. Because a pass adds entries until fat_sectors is reached, a chain that loops
      // back still ends.
      const std::uint32_t per = cf.sector_ / 4 - 1;
      for (std::uint32_t i = 0; i < per && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(sector + i * 4));
      difat_next = u32(sector + per * 4);
    }
    for (const std::uint32_t s : fat_list) {
      const char* sector = cf.sector_at(s);
      if (sector == nullptr) return std::unexpected(bad("неверный сектор таблицы размещения"));
      // Joined in list order, the table maps a sector number to the one that follows it, so the
      // order of fat_list must be kept.
      for (std::uint32_t i = 0; i < cf.sector_ / 4; ++i) cf.fat_.push_back(u32(sector + i * 4));
    }
    // UINT64_MAX stands for "no declared length": the chain is followed to its end mark and
    // neither trimmed nor found too short.
    auto dir = cf.chain(dir_start, cf.fat_, cf.sector_, false, UINT64_MAX);
    if (!dir) return std::unexpected(dir.error());
    for (std::size_t off = 0; off + 128 <= dir->size(); off += 128) {
      const char* e = dir->data() + off;
      const std::uint16_t name_len = u16(e + 0x40);
      std::u16string name;
      // The length is in bytes and counts the closing zero: "Workbook" has 18, so i runs from 0 to
      // 14 and gives 8 characters. The bound of 64 keeps the loop inside the name field.
      for (std::uint16_t i = 0; i + 2 < name_len && i < 64; i += 2) name.push_back(static_cast<char16_t>(u16(e + i)));
      Entry entry{name, static_cast<std::uint8_t>(e[0x42]), u32(e + 0x74), u32(e + 0x78)};
      cf.entries_.push_back(std::move(entry));
    }
    if (cf.entries_.empty()) return std::unexpected(bad("пустой каталог"));
    auto minifat = cf.chain(minifat_start, cf.fat_, cf.sector_, false, UINT64_MAX);
    // A broken mini table does not fail the opening, since the workbook stream may be large enough
    // not to need it. A small stream asked for later then fails in chain.
    if (minifat) {
      for (std::size_t i = 0; i + 4 <= minifat->size(); i += 4) cf.minifat_.push_back(u32(minifat->data() + i));
    }
    const Entry& root = cf.entries_[0];
    // The root entry's chain holds the mini stream, the space from which small streams are cut.
    if (root.type == 5) {
      auto mini = cf.chain(root.start, cf.fat_, cf.sector_, false, UINT64_MAX);
      if (mini) cf.mini_stream_ = std::move(*mini);
    }
    return cf;
  }

  // Takes the first stream entry whose name matches with ASCII case ignored. The lengths are
  // compared first, so both names can be indexed together.
  std::expected<std::string, base::Failure> stream(std::u16string_view wanted) const {
    for (const auto& e : entries_) {
      if (e.type != 2 || e.name.size() != wanted.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        same = same && up(e.name[i]) == up(wanted[i]);
      }
      if (!same) continue;
      // Streams under the cutoff live in the mini stream and use the mini table. With a cutoff of
      // 4096, 3000 bytes take 47 mini sectors of 64, or 3008 bytes, cut back to 3000.
      if (e.size < cutoff_) return chain(e.start, minifat_, mini_sector_, true, e.size);
      return chain(e.start, fat_, sector_, false, e.size);
    }
    return std::unexpected(bad("в файле нет потока книги"));
  }

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t size;
  };

  // The header takes the place of one sector, so sector 0 begins one sector size into the file.
  // Gives null for the reserved numbers at the top of the range and for a sector not wholly inside
  // the file; callers must check.
  const char* sector_at(std::uint32_t n) const {
    const std::uint64_t off = (static_cast<std::uint64_t>(n) + 1) * sector_;
    if (n >= 0xFFFFFFFA || off + sector_ > data_.size()) return nullptr;
    return data_.data() + off;
  }

  std::expected<std::string, base::Failure> chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                                  std::uint32_t size, bool mini, std::uint64_t want) const {
    std::string out;
    std::uint32_t s = start;
    std::size_t steps = 0;
    // Stops as soon as enough bytes are gathered, so links beyond the declared size are not
    // examined.
    while (s != kEndOfChain && out.size() < want) {
      // A chain with more steps than the table has entries must have visited a sector twice; this
      // is what ends a loop.
      if (s >= table.size() || ++steps > table.size()) return std::unexpected(bad("неверная цепочка секторов"));
      if (mini) {
        const std::uint64_t off = static_cast<std::uint64_t>(s) * size;
        if (off + size > mini_stream_.size()) return std::unexpected(bad("неверный мини-сектор"));
        out.append(mini_stream_, off, size);
      } else {
        const char* p = sector_at(s);
        if (p == nullptr) return std::unexpected(bad("неверный сектор"));
        out.append(p, size);
      }
      s = table[s];
    }
    if (want != UINT64_MAX) {
      // A short stream is an error, while the surplus of the last sector is padding and is cut
      // off.
      if (out.size() < want) return std::unexpected(bad("поток короче объявленного"));
      out.resize(static_cast<std::size_t>(want));
    }
    return out;
  }

  std::string data_;
  std::uint32_t sector_ = 512, mini_sector_ = 64, cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, minifat_;
  std::string mini_stream_;
  std::vector<Entry> entries_;
};

struct Record {
  std::uint16_t type;
  std::string_view data;
  std::size_t offset;  // of the header in the stream
};

// The records of a BIFF stream from an offset; CONTINUE records stay separate.
class RecordReader {
 public:
  RecordReader(std::string_view stream, std::size_t offset) : s_(stream), pos_(offset) {}
  // Reads a four-byte header, type and length, then the data. A record cut short gives the same
  // empty result as the end of the stream, and the position stays where it was.
  std::optional<Record> next() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    const std::uint16_t type = u16(s_.data() + pos_);
    const std::uint16_t len = u16(s_.data() + pos_ + 2);
    if (pos_ + 4 + len > s_.size()) return std::nullopt;
    Record r{type, s_.substr(pos_ + 4, len), pos_};
    pos_ += 4 + len;
    return r;
  }
  // Advances a copy, which is just a view and a position, so looking ahead leaves this reader in
  // place.
  std::optional<Record> peek() const {
    RecordReader copy = *this;
    return copy.next();
  }

 private:
  std::string_view s_;
  std::size_t pos_;
};

// A record's data followed by its CONTINUE records; strings that cross into a CONTINUE record carry a new
// flags byte there.
class Segments {
 public:
  explicit Segments(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}
  // Gathers n bytes even when a field is split between parts. A null `out` only moves the
  // position; after a failure the bytes already passed stay consumed.
  bool read(void* out, std::size_t n) {
    auto* o = static_cast<char*>(out);
    while (n > 0) {
      // Success means at least one byte is left in the current part, so `take` is above zero and
      // the loop moves on.
      if (!ensure()) return false;
      const std::size_t take = std::min(n, parts_[part_].size() - pos_);
      if (o != nullptr) {
        std::memcpy(o, parts_[part_].data() + pos_, take);
        o += take;
      }
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // Unlike chars, crossing into the next part here expects no flags byte, because what is skipped
  // is not character data.
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (!ensure()) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, parts_[part_].size() - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool u8(std::uint8_t& v) { return read(&v, 1); }
  bool u16v(std::uint16_t& v) {
    char b[2];
    if (!read(b, 2)) return false;
    v = u16(b);
    return true;
  }
  bool u32v(std::uint32_t& v) {
    char b[4];
    if (!read(b, 4)) return false;
    v = u32(b);
    return true;
  }
  // `count` characters, 1 or 2 bytes each by the flags; a segment boundary inside restarts with a flags byte.
  bool chars(std::uint32_t count, bool high, std::string& out) {
    // Units are collected before conversion, so a surrogate pair divided between two parts is
    // still joined.
    std::u16string units;
    units.reserve(count);
    while (count > 0) {
      // The step to the next part is made here and not through ensure, which would pass the
      // boundary silently and leave the flags byte to be read as a character.
      if (pos_ >= parts_[part_].size()) {
        if (part_ + 1 >= parts_.size()) return false;
        ++part_;
        pos_ = 0;
        std::uint8_t flags;
        if (!u8(flags)) return false;
        // The width may change in mid-string: of 10 characters, 6 may be stored in one byte each
        // and the other 4, after a flags byte of 1, in two bytes each.
        high = (flags & 1) != 0;
      }
      const std::string_view seg = parts_[part_];
      if (high) {
        // A two-byte character has to lie whole within one part; a split one fails the string.
        if (pos_ + 2 > seg.size()) return false;
        units.push_back(static_cast<char16_t>(u16(seg.data() + pos_)));
        pos_ += 2;
      } else {
        // A one-byte character is the low half of a UTF-16 unit: 0xE9 becomes U+00E9.
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(seg[pos_])));
        pos_ += 1;
      }
      --count;
    }
    out = utf16_to_utf8(units);
    return true;
  }
  static std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i below uses
        // up the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A surrogate without its partner has no valid UTF-8 form, so the replacement character
        // stands in.
        c = 0xFFFD;
      }
      base::utf8_append(out, c);
    }
    return out;
  }

 private:
  // Moves past used-up and empty parts until a byte is available. On failure it stays on the last
  // part, so part_ remains a valid index and later calls fail too.
  bool ensure() {
    while (part_ < parts_.size() && pos_ >= parts_[part_].size()) {
      if (part_ + 1 >= parts_.size()) return false;
      ++part_;
      pos_ = 0;
    }
    return part_ < parts_.size();
  }
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0;
  std::size_t pos_ = 0;
};

// XLUnicodeRichExtendedString (SST items) or XLUnicodeString (cch16 = true) without rich parts.
bool read_unicode_string(Segments& in, std::string& out, bool rich_extended) {
  std::uint16_t cch;
  std::uint8_t flags;
  if (!in.u16v(cch) || !in.u8(flags)) return false;
  std::uint16_t runs = 0;
  std::uint32_t ext = 0;
  // The run count precedes the extension size, and both precede the characters, so these reads
  // cannot be reordered.
  if (rich_extended && (flags & 0x08) != 0 && !in.u16v(runs)) return false;
  if (rich_extended && (flags & 0x04) != 0 && !in.u32v(ext)) return false;
  if (!in.chars(cch, (flags & 1) != 0, out)) return false;
  // Formatting runs take 4 bytes each, so 3 runs skip 12. Without this the next string of the
  // shared table would be read from the wrong place.
  return in.skip(static_cast<std::uint64_t>(runs) * 4) && in.skip(ext);
}

std::string short_string(std::string_view data, std::size_t off) {
  if (off + 2 > data.size()) return {};
  const auto cch = static_cast<unsigned char>(data[off]);
  const bool high = (data[off + 1] & 1) != 0;
  Segments seg({data.substr(off + 2)});
  std::string out;
  // chars fills `out` only on success, so a name cut short comes back empty and its sheet is still
  // listed.
  seg.chars(cch, high, out);
  return out;
}

class XlsWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, base::Failure> open(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // Checked before the buffer is allocated. A failed tellg gives -1, which turns into a huge
    // unsigned size and is refused here as well.
    if (size > kMaxFileBytes) return std::unexpected(bad("файл слишком велик"));
    in.seekg(0);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Excel 2.x to 4.0 wrote the record stream as the whole file, without a compound file around it.
    if (bytes.size() >= 6) {
      const std::uint16_t type = u16(bytes.data());
      // The high byte gives the version: 0x0009 >> 9 is 0, 0x0209 >> 9 is 1 and 0x0409 >> 9 is 2,
      // so the results are 2, 3 and 4.
      if (type == 0x0009 || type == 0x0209 || type == 0x0409) return std::unexpected(too_old(2 + (type >> 9)));
      if (type == 0x0809 && u16(bytes.data() + 4) == 0x0500) return std::unexpected(too_old(5));
    }
    auto cf = CompoundFile::open(std::move(bytes));
    if (!cf) return std::unexpected(cf.error());
    // Excel 5.0/95 named the stream "Book"; what it holds is told by its first record.
    auto stream = cf->stream(u"Workbook");
    if (!stream) {
      auto book = cf->stream(u"Book");
      // With neither stream readable, the error reported is the one for "Workbook".
      if (!book) return std::unexpected(stream.error());
      stream = std::move(book);
    }
    // The stream is moved in before the globals are read, because the records are views into the
    // member. The private constructor rules out make_unique.
    auto wb = std::unique_ptr<XlsWorkbook>(new XlsWorkbook(std::move(*stream)));
    if (auto ok = wb->read_globals(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Workbook>(std::move(wb));
  }

  std::expected<SheetData, base::Failure> read_sheet(std::size_t index, SheetRequest request) override {
    if (index >= offsets_.size()) return std::unexpected(std::string("нет такого листа"));
    SheetData sheet;
    // Shared ownership lets the returned sheet resolve its shared texts even after the workbook is
    // gone.
    sheet.shared_strings = sst_;
    sheet.date1904 = date1904_;
    sheet.keep = request.keep;  // formulas of this format are not decoded: the sheet gives none
    RecordReader records(stream_, offsets_[index]);
    auto bof = records.next();
    if (!bof || bof->type != 0x0809) return std::unexpected(bad("лист не начинается с BOF"));
    auto push = [&](RawCell cell) -> std::expected<void, base::Failure> {
      // A BIFF8 sheet has 65,536 rows and 256 columns; a record past them is from a broken or hostile file (Excel
      // and xlrd refuse it too), and taking it would stretch the used range across thousands of empty columns.
      if (cell.row >= kBiff8Rows || cell.col >= kBiff8Columns)
        return std::unexpected("ячейка за пределами листа Excel 97–2003 (строка " + std::to_string(cell.row + 1) +
                               ", колонка " + std::to_string(cell.col + 1) + "; в этом формате не больше " +
                               std::to_string(kBiff8Columns) + " колонок)");
      return store_cell(sheet, cell);
    };
    auto numeric = [&](std::uint16_t row, std::uint16_t col, std::uint16_t xf, double v) {
      RawCell c;
      c.row = row;
      c.col = col;
      c.number = v;
      // A style number past the table counts as a plain number, not an error.
      c.kind = xf < date_xf_.size() && date_xf_[xf] ? RawKind::DateSerial : RawKind::Number;
      return push(c);
    };
    while (auto rec = records.next()) {
      const std::string_view d = rec->data;
      // Starts as success, so a record that leaves the switch without storing a cell passes the
      // check after it.
      std::expected<void, base::Failure> ok;
      switch (rec->type) {
        case 0x000A:
          finish_sheet(sheet);
          return sheet;  // EOF
        case 0x0809: {   // an embedded substream (chart): skip to its EOF
          // Substreams can nest, so the depth rises at a BOF and falls at an EOF. Stopping at the
          // first EOF would take the rest of the chart for cells of this sheet.
          int depth = 1;
          while (depth > 0) {
            auto inner = records.next();
            if (!inner) break;
            if (inner->type == 0x0809) ++depth;
            if (inner->type == 0x000A) --depth;
          }
          break;
        }
        case 0x00FD:  // LABELSST
          if (d.size() >= 10) {
            const std::uint32_t isst = u32(d.data() + 6);
            // A cell that points past the string table is dropped and reading goes on.
            if (!sst_ || isst >= sst_->size()) break;
            RawCell c;
            c.row = u16(d.data());
            c.col = u16(d.data() + 2);
            c.kind = RawKind::String;
            c.shared = true;
            c.string = isst;
            ok = push(c);
          }
          break;
        case 0x0204:  // LABEL
        case 0x00D6:  // RSTRING
          if (d.size() >= 9) {
            // Row, column and style fill the first six bytes; the string starts after them.
            Segments seg({d.substr(6)});
            std::string text;
            if (!read_unicode_string(seg, text, false)) break;
            RawCell c;
            c.row = u16(d.data());
            c.col = u16(d.data() + 2);
            c.kind = RawKind::String;
            // The index is the size before the push, so it has to be taken first.
            c.string = static_cast<std::uint32_t>(sheet.strings.size());
            sheet.strings.push_back(std::move(text));
            ok = push(c);
          }
          break;
        case 0x0203:  // NUMBER
          if (d.size() >= 14) ok = numeric(u16(d.data()), u16(d.data() + 2), u16(d.data() + 4), f64(d.data() + 6));
          break;
        case 0x027E:  // RK
          if (d.size() >= 10)
            ok = numeric(u16(d.data()), u16(d.data() + 2), u16(d.data() + 4), rk_number(u32(d.data() + 6)));
          break;
        case 0x00BD:  // MULRK
          if (d.size() >= 6) {
            const std::uint16_t row = u16(d.data());
            std::uint16_t col = u16(d.data() + 2);
            // The last two bytes hold the final column and are left out. Three cells make 24
            // bytes: off takes 4, 10 and 16, and 22 stops it. Testing `ok` keeps a failure from
            // being overwritten by the next cell.
            for (std::size_t off = 4; off + 6 <= d.size() - 2 && ok; off += 6, ++col)
              ok = numeric(row, col, u16(d.data() + off), rk_number(u32(d.data() + off + 2)));
          }
          break;
        case 0x0205:  // BOOLERR
          if (d.size() >= 8) {
            RawCell c;
            c.row = u16(d.data());
            c.col = u16(d.data() + 2);
            // Byte 7 tells whether byte 6 is a boolean or an error code; a code that is not
            // recognised becomes ErrorKind::Value.
            if (d[7] == 0) {
              c.kind = RawKind::Bool;
              c.number = d[6] != 0 ? 1 : 0;
            } else {
              c.kind = RawKind::Error;
              c.error = static_cast<std::uint8_t>(
                  binary_error_kind(static_cast<std::uint8_t>(d[6])).value_or(ErrorKind::Value));
            }
            ok = push(c);
          }
          break;
        case 0x0006:  // FORMULA: its cached result
          if (d.size() >= 20) {
            RawCell c;
            c.row = u16(d.data());
            c.col = u16(d.data() + 2);
            const std::uint16_t xf = u16(d.data() + 4);
            const char* v = d.data() + 6;
            // The eight bytes are a double unless the top two are 0xFF, a pattern that would be a
            // NaN. The first byte then gives the kind of result and the third its value.
            if (static_cast<unsigned char>(v[6]) == 0xFF && static_cast<unsigned char>(v[7]) == 0xFF) {
              switch (v[0]) {
                case 0: {  // a string in the STRING record that follows, after the shared or array formula's
                           // own record (SHRFMLA, ARRAY, TABLE) where the cell belongs to one
                  auto next = records.peek();
                  while (next && (next->type == 0x04BC || next->type == 0x0221 || next->type == 0x0236)) {
                    records.next();
                    next = records.peek();
                  }
                  // Without a STRING record the cell is not stored, and the record found stays in
                  // place for the main loop.
                  if (next && next->type == 0x0207) {
                    records.next();
                    std::vector<std::string_view> parts{next->data};
                    while (auto cont = records.peek()) {
                      if (cont->type != 0x003C) break;
                      parts.push_back(records.next()->data);
                    }
                    Segments seg(std::move(parts));
                    std::string text;
                    if (read_unicode_string(seg, text, false)) {
                      c.kind = RawKind::String;
                      c.string = static_cast<std::uint32_t>(sheet.strings.size());
                      sheet.strings.push_back(std::move(text));
                      ok = push(c);
                    }
                  }
                  break;
                }
                case 1:
                  c.kind = RawKind::Bool;
                  c.number = v[2] != 0 ? 1 : 0;
                  ok = push(c);
                  break;
                case 2:
                  c.kind = RawKind::Error;
                  c.error = static_cast<std::uint8_t>(
                      binary_error_kind(static_cast<std::uint8_t>(v[2])).value_or(ErrorKind::Value));
                  ok = push(c);
                  break;
                default:
                  break;  // an empty string
              }
            } else {
              ok = numeric(c.row, static_cast<std::uint16_t>(c.col), xf, f64(v));
            }
          }
          break;
        default:
          break;
      }
      // The first failure ends the read, and the cells gathered so far are discarded.
      if (!ok) return std::unexpected(ok.error());
    }
    // Reached when the records run out before an EOF; the cells read up to there are returned as a
    // finished sheet.
    finish_sheet(sheet);
    return sheet;
  }

 private:
  explicit XlsWorkbook(std::string stream) : stream_(std::move(stream)) { format_ = Format::Xls; }

  // Collects what the sheets share, up to the EOF of the globals. Formats and styles are matched
  // after the loop, so their relative order in the stream does not matter.
  std::expected<void, base::Failure> read_globals() {
    RecordReader records(stream_, 0);
    auto bof = records.next();
    if (!bof || bof->type != 0x0809 || bof->data.size() < 4)
      return std::unexpected(bad("поток книги не начинается с BOF"));
    if (const std::uint16_t version = u16(bof->data.data()); version != 0x0600)
      return std::unexpected(version == 0x0500 ? too_old(5)
                                               : bad("поддерживается только формат Excel 97–2003 (BIFF8)"));
    std::unordered_map<std::uint16_t, std::string> formats;
    std::vector<std::uint16_t> xf_formats;
    auto sst = std::make_shared<std::vector<std::string>>();
    while (auto rec = records.next()) {
      const std::string_view d = rec->data;
      if (rec->type == 0x000A) break;
      switch (rec->type) {
        case 0x0022:  // DATEMODE
          if (d.size() >= 2) date1904_ = u16(d.data()) != 0;
          break;
        case 0x0085:  // BOUNDSHEET
          if (d.size() >= 8) {
            const std::uint32_t pos = u32(d.data());
            const auto type = static_cast<std::uint8_t>(d[5]);
            if (type == 6) break;  // a macro module has no cells
            // Name and offset are added together, so one index serves for both lists.
            sheet_names_.push_back(short_string(d, 6));
            offsets_.push_back(pos);
          }
          break;
        case 0x041E:  // FORMAT
          if (d.size() >= 5) {
            Segments seg({d.substr(2)});
            std::string code;
            if (read_unicode_string(seg, code, false)) formats[u16(d.data())] = std::move(code);
          }
          break;
        case 0x00E0:  // XF
          if (d.size() >= 4 && xf_formats.size() < 65536) xf_formats.push_back(u16(d.data() + 2));
          break;
        case 0x00FC: {  // SST with its CONTINUE records
          std::vector<std::string_view> parts{d};
          // Continuations are taken here as parts of one table, since a string may begin in one
          // record and end in the next.
          while (auto cont = records.peek()) {
            if (cont->type != 0x003C) break;
            parts.push_back(records.next()->data);
          }
          Segments seg(std::move(parts));
          std::uint32_t total, unique;
          if (!seg.u32v(total) || !seg.u32v(unique)) break;
          std::uint64_t bytes = 0;
          for (std::uint32_t i = 0; i < unique; ++i) {
            std::string text;
            // A damaged string ends the table but keeps those before it; cells pointing further
            // are dropped in read_sheet.
            if (!read_unicode_string(seg, text, true)) break;
            bytes += text.size();
            // Limits the decoded text to 512 MB, counted in UTF-8 bytes as the strings come in.
            if (bytes > (512u << 20)) return std::unexpected(bad("слишком большая таблица строк"));
            sst->push_back(std::move(text));
          }
          break;
        }
        default:
          break;
      }
    }
    for (const std::uint16_t f : xf_formats) {
      const auto it = formats.find(f);
      // A format without a code in the file is judged by its id: 14 alone is a date, while 164
      // with the code 0.00 is a number.
      date_xf_.push_back(is_date_format(f, it == formats.end() ? "" : it->second));
    }
    sst_ = std::move(sst);
    // One bad offset fails the whole opening, so read_sheet can rely on starting inside the
    // stream.
    for (const std::uint32_t off : offsets_)
      if (off >= stream_.size()) return std::unexpected(bad("лист указывает за конец потока"));
    return {};
  }

  std::string stream_;
  std::vector<std::uint32_t> offsets_;
  std::shared_ptr<const std::vector<std::string>> sst_;
  // Indexed by the style number a cell carries, in the order of the XF records.
  std::vector<bool> date_xf_;
  bool date1904_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, base::Failure> open_xls(const std::filesystem::path& path) {
  return XlsWorkbook::open(path);
}

}  // namespace nivora::tools::sheets
