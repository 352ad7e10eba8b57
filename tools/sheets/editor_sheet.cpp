// The editable worksheet: rows and cells kept as views into the part's text, everything else as a small document.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/memory.hpp"
#include "tools/sheets/editor.hpp"

#include "base/utf8.hpp"

namespace nivora::tools::sheets {
namespace {

using Event = XmlReader::Event;

// Attribute name set on the empty sheetData element in skeleton(). serialize() takes its first
// occurrence in the written document as the place for the rows, so it must be a valid XML
// attribute name that the rest of the sheet does not use.
constexpr std::string_view kPlaceholder = "nivora-rows-here";
constexpr std::size_t kMaxCellText = 32'767;

struct TypeName {
  CellType type;
  std::string_view name;
};
constexpr TypeName kTypes[] = {
    {CellType::Bool, "b"},   {CellType::Date, "d"},   {CellType::Error, "e"}, {CellType::InlineStr, "inlineStr"},
    {CellType::Number, "n"}, {CellType::Shared, "s"}, {CellType::Str, "str"}};

// Unknown text gives None, the same as an absent t attribute, and append_row then writes no t at
// all.
CellType type_from(std::string_view t) {
  for (const auto& k : kTypes)
    if (k.name == t) return k.type;
  return CellType::None;
}
std::string_view type_name(CellType t) {
  for (const auto& k : kTypes)
    if (k.type == t) return k.name;
  return {};
}

// Whether `text` holds `needle`: the C library's search, several times faster over a whole sheet than a search
// that stops at every occurrence of the needle's first letter.
bool mentions(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// Applies the sheet's size limits on top of the address syntax. On failure `row` and `col` keep
// their old values, so callers look at the result before using either.
bool parse_a1(std::string_view text, std::uint32_t& row, std::uint32_t& col) {
  const auto ref = parse_cell_ref(text);
  if (!ref || ref->row > kMaxRows || ref->column > kMaxColumns) return false;
  row = ref->row;
  col = ref->column;
  return true;
}

// Builds one attribute with a leading space, so results can be joined straight after an element
// name. The value is taken as already escaped; only a double quote, legal inside a single-quoted
// value, needs replacing because the output always uses double quotes: n='a"b' becomes
// n="a&quot;b".
std::string raw_attr(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  for (const char c : value) {
    if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out + "\"";
}

// What find_f learns about a cell's formula. The offsets count from the start of the cell's inner
// text, not of the sheet, so callers cut that same text with them to replace the element and keep
// its neighbours.
struct FElement {
  bool found = false;
  std::size_t begin = 0, end = 0;  // byte range of the whole f element inside the fragment
  std::string text, type, ref, si;
  std::string attrs;  // every attribute as written
};

// Reads the cell's children as a fragment of their own, so a direct child starts at depth 1 and
// its end tag brings the depth back to 0. Broken markup gives a result with found false, the same
// as a cell without a formula; callers cannot tell the two apart.
FElement find_f(std::string_view inner) {
  FElement f;
  // Most plain value cells hold no letter f, and this check spares them a reader. A hit proves
  // nothing, since the letter may also stand in text; the loop below decides.
  if (inner.find("f") == std::string_view::npos) return f;
  XmlReader xml(inner);
  while (true) {
    auto e = xml.next();
    if (!e || *e == Event::Done) return f;
    if (*e == Event::Start && xml.depth() == 1 && xml.local_name() == "f") {
      f.found = true;
      f.begin = xml.tag_start();
      f.type = xml.attr("t").value_or("");
      f.ref = xml.attr("ref").value_or("");
      f.si = xml.attr("si").value_or("");
      for (const auto& [name, value] : xml.raw_attrs()) f.attrs += raw_attr(name, value);
      while (true) {
        auto inner_event = xml.next();
        // An f element that never closes has no usable end offset, so the partly filled result is
        // dropped.
        if (!inner_event || *inner_event == Event::Done) return FElement{};
        if (*inner_event == Event::Text) f.text += xml.text();
        if (*inner_event == Event::End && xml.depth() == 0) break;
      }
      f.end = xml.consumed();
      return f;
    }
  }
}

}  // namespace

// For text "a" and prefix "x:" the result is <x:is><x:t>a</x:t></x:is>. The prefix carries its own
// colon and may be empty.
std::string inline_string_xml(std::string_view prefix, std::string_view text) {
  // Control characters and literal "_xHHHH_" are escaped the OOXML way; the rest as XML text.
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      // Seven characters and the terminating zero fill the buffer exactly: byte 0x01 becomes
      // _x0001_.
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      escaped += buf;
      continue;
    }
    // Text that already looks like an escape would be read back as a single character, so its
    // first underscore is escaped itself: _x0041_ is written as _x005F_x0041_. Only the underscore
    // is consumed here; the following characters go through the loop as usual. The size check
    // keeps i + 6 inside the text.
    if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 6,
                    [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; })) {
      escaped += "_x005F_";
      continue;
    }
    escaped += static_cast<char>(c);
  }
  // Without xml:space a reader may drop blanks at the ends of the text or treat line breaks as
  // layout. The front and back are read only after the check for an empty text.
  const bool preserve = !text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' ||
                                          text.back() == '\t' || text.find('\n') != std::string_view::npos);
  const std::string p(prefix);
  return "<" + p + "is><" + p + "t" + (preserve ? " xml:space=\"preserve\"" : "") + ">" + xml_escape(escaped) + "</" +
         p + "t></" + p + "is>";
}

// to_chars without a precision gives the shortest round-trip form and ignores the locale, so the
// decimal separator is a point: 0.1 gives 0.1. The buffer is well above the longest such text for
// a double, so the result code is not looked at.
std::string number_xml(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::expected<std::unique_ptr<SheetModel>, base::Failure> SheetModel::load(std::string raw) {
  if (!base::is_valid_utf8(raw)) return std::unexpected(base::parse_failure("Uft8Error: invalid utf-8 sequence"));
  auto model = std::unique_ptr<SheetModel>(new SheetModel());
  // The text must reach its final place before parse() runs, because the cells made there hold
  // views into raw_. The model lives on the heap behind a pointer, so handing it to the caller
  // does not move those bytes.
  model->raw_ = std::move(raw);
  if (auto ok = model->parse(); !ok) return std::unexpected(ok.error());
  return model;
}

// The caller has just read the row's start tag; on success the reader has also passed the row's
// end. `number` serves only when the tag has no r attribute. A spans attribute is left out, since
// it describes the columns in use and could be stale once cells are added.
std::expected<RowRec, base::Failure> SheetModel::parse_row(XmlReader& xml, std::size_t base, std::uint32_t number) {
  RowRec row;
  row.r = number;
  for (const auto& [name, value] : xml.raw_attrs()) {
    if (name == "r") {
      std::uint32_t r = 0;
      const auto res = std::from_chars(value.data(), value.data() + value.size(), r);
      if (res.ec != std::errc{} || r == 0 || r > kMaxRows)
        return std::unexpected(base::parse_failure("XmlError: неверный номер строки «" + std::string(value) + "»"));
      row.r = r;
    } else if (name != "spans") {
      row.attrs += raw_attr(name, value);
    }
  }
  // A cell without an address stands one column after the cell before it: after C5 the next one
  // gets column 4. An explicit address resets the count, and only its column is used, the row
  // being known already.
  std::uint32_t next_col = 1;
  // Neighbouring rows tend to be equally wide, so the size of the last parsed row is a cheap guess
  // that saves regrowth.
  if (!rows_.empty()) row.cells.reserve(rows_.back().cells.size());
  if (!xml.self_closing()) {
    const std::size_t row_depth = xml.depth();
    while (true) {
      auto ce = xml.next();
      if (!ce) return std::unexpected(ce.error());
      if (*ce == Event::Done) return std::unexpected(base::parse_failure("XmlError: документ оборван"));
      if (*ce == Event::End && xml.depth() < row_depth) break;
      if (*ce != Event::Start || xml.local_name() != "c") continue;
      CellRec cell;
      cell.col = next_col;
      std::string extra;
      for (const auto& [name, value] : xml.raw_attrs()) {
        if (name == "r") {
          std::uint32_t r = 0, c = 0;
          if (!parse_a1(value, r, c))
            return std::unexpected(base::parse_failure("XmlError: неверный адрес ячейки «" + std::string(value) + "»"));
          cell.col = c;
        } else if (name == "s") {
          std::int32_t s = 0;
          const auto res = std::from_chars(value.data(), value.data() + value.size(), s);
          if (res.ec == std::errc{} && s >= 0) cell.style = s;
        } else if (name == "t") {
          cell.type = type_from(value);
        } else {
          extra += raw_attr(name, value);
        }
      }
      // Unlike `inner`, this text was put together here and does not exist in raw_, so the model
      // has to own it for the view to stay valid.
      if (!extra.empty()) cell.extra = keep(std::move(extra));
      next_col = cell.col + 1;
      if (!xml.self_closing()) {
        const std::size_t start = xml.consumed();
        if (auto skipped = xml.skip_element(); !skipped) return std::unexpected(skipped.error());
        // The reader's offsets count from the start of its own text, so `base` turns them into
        // offsets in raw_. With base 1000, children starting at 40 and the end tag at 55, the view
        // covers bytes 1040 to 1055 of raw_, the end excluded.
        cell.inner = std::string_view(raw_).substr(base + start, xml.tag_start() - start);
      } else {
        (void)xml.next();
      }
      row.cells.push_back(cell);
    }
  } else {
    (void)xml.next();
  }
  // cell() searches by binary search and serialize() takes the first and last cell as the row's
  // bounds, so the columns must be ascending. The stable sort keeps cells with an equal column in
  // the order they were written.
  auto by_col = [](const CellRec& a, const CellRec& b) { return a.col < b.col; };
  if (!std::is_sorted(row.cells.begin(), row.cells.end(), by_col))
    std::stable_sort(row.cells.begin(), row.cells.end(), by_col);
  return row;
}

// Reads one located row with a reader limited to that row's bytes. It marks nothing as parsed and
// adds nothing to rows_; a caller that stores the row must set the span's flag as well, or the row
// would be written twice.
std::expected<RowRec, base::Failure> SheetModel::parse_span(const RowSpan& span) {
  XmlReader xml(std::string_view(raw_).substr(span.begin, span.end - span.begin));
  auto e = xml.next();
  if (!e) return std::unexpected(e.error());
  if (*e != Event::Start) return std::unexpected(base::parse_failure("XmlError: документ оборван"));
  return parse_row(xml, span.begin, span.r);
}

namespace {

bool xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether an element name ends at `at`: a space, '>' or '/' follows it.
bool name_ends(std::string_view text, std::size_t at) {
  return at < text.size() && (xml_space(text[at]) || text[at] == '>' || text[at] == '/');
}

// The offset just past an end tag ("</name", spaces, ">") whose start `open` is at `pos`; npos when none is there.
std::size_t end_tag(std::string_view text, std::size_t pos, std::string_view open) {
  if (text.compare(pos, open.size(), open) != 0) return std::string_view::npos;
  std::size_t k = pos + open.size();
  while (k < text.size() && xml_space(text[k])) ++k;
  return k < text.size() && text[k] == '>' ? k + 1 : std::string_view::npos;
}

// Offset just past the '>' closing the tag that starts at `pos` (quoted values may hold '>'); npos when unclosed.
std::size_t tag_close(std::string_view text, std::size_t pos) {
  // Holds the quote character that opened the current value, or 0 between values. Only the same
  // character closes it, so an apostrophe inside a double-quoted value does not end it.
  char quote = 0;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    } else if (c == '<') {
      // A new tag before this one closed means the markup is not what this scan expects; failing
      // here sends the caller to its slower path.
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The raw value of attribute `name` among a tag's attributes: nothing when malformed, an empty inner optional when
// the attribute is absent.
std::optional<std::optional<std::string_view>> raw_attribute(std::string_view in, std::string_view name) {
  // The scan goes on after a match, so a malformed attribute later in the tag is still noticed.
  // The value is returned as written, without resolving entities. For r="B2" s="3" and the name s
  // it gives 3; for the name t it gives an empty inner optional.
  std::optional<std::string_view> found;
  std::size_t i = 0;
  while (true) {
    while (i < in.size() && xml_space(in[i])) ++i;
    if (i >= in.size()) return found;
    const std::size_t name_start = i;
    while (i < in.size() && !xml_space(in[i]) && in[i] != '=') ++i;
    const std::string_view attr = in.substr(name_start, i - name_start);
    while (i < in.size() && xml_space(in[i])) ++i;
    if (attr.empty() || i >= in.size() || in[i] != '=') return std::nullopt;
    ++i;
    while (i < in.size() && xml_space(in[i])) ++i;
    if (i >= in.size() || (in[i] != '"' && in[i] != '\'')) return std::nullopt;
    const char quote = in[i++];
    const std::size_t end = in.find(quote, i);
    if (end == std::string_view::npos) return std::nullopt;
    if (attr == name) found = in.substr(i, end - i);
    i = end + 1;
  }
}

}  // namespace

bool SheetModel::index_rows(std::size_t begin, std::size_t end) {
  // A large sheet is located in slices on several threads, each slice starting at a row's start tag. A row tag
  // can only be markup there: a '<' in text or attribute values is escaped, and a slice meeting a comment, CDATA or
  // a row that runs past its end fails, after which the whole range is located in one pass.
  constexpr std::size_t kSliceBytes = 8u << 20;
  // The prefix is part of the tag, so a sheet using x: is searched for <x:row.
  const std::string row_open = "<" + prefix_ + "row";
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
  // thread.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // A range under 16 MiB gives one slice and starts no worker. With 40 MiB and eight threads the
  // division gives five slices.
  const std::size_t wanted = std::clamp<std::size_t>((end - begin) / kSliceBytes, 1, threads);
  std::vector<std::size_t> bounds{begin};
  // The view starts at the beginning of raw_, not at `begin`, so positions found in it are offsets
  // in raw_ without conversion, and its end stops searches from running into the text after the
  // rows.
  const std::string_view text(raw_.data(), end);
  for (std::size_t i = 1; i < wanted; ++i) {
    // Starting past the previous bound keeps the bounds strictly increasing even when one very
    // long row covers several nominal slice starts, so no slice is empty or repeated.
    std::size_t at = std::max(begin + (end - begin) / wanted * i, bounds.back() + 1);
    while ((at = text.find(row_open, at)) != std::string_view::npos) {
      const std::size_t after = at + row_open.size();
      // The name must end here, otherwise a longer element name beginning with row would be taken
      // for a slice start.
      if (after < end && (xml_space(text[after]) || text[after] == '>' || text[after] == '/')) break;
      ++at;
    }
    if (at == std::string_view::npos) break;
    bounds.push_back(at);
  }
  bounds.push_back(end);
  std::vector<std::vector<RowSpan>> slices(bounds.size() - 1);
  // Plain chars rather than vector<bool>: each worker writes its own element, while packed bits
  // would share bytes between threads. Both vectors have their final size before a thread starts,
  // so the references stay valid.
  std::vector<char> located(slices.size(), 0);
  {
    // The first slice is done on the calling thread. The closing brace destroys the jthreads,
    // which joins them, so the results are complete when they are read below.
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < slices.size(); ++i)
      workers.emplace_back([&, i] { located[i] = locate_rows(bounds[i], bounds[i + 1], slices[i]) ? 1 : 0; });
    located[0] = locate_rows(bounds[0], bounds[1], slices[0]) ? 1 : 0;
  }
  if (slices.size() > 1 && std::find(located.begin(), located.end(), 0) != located.end()) {
    slices.assign(1, {});
    located.assign(1, locate_rows(begin, end, slices[0]) ? 1 : 0);
  }
  if (std::find(located.begin(), located.end(), 0) != located.end()) return false;
  // A row without a number follows the one before it.
  std::size_t count = 0;
  for (const auto& slice : slices) count += slice.size();
  std::vector<RowSpan> spans;
  spans.reserve(count);
  // `number` is what a row without r receives, one more than the row before it: r="5" followed by
  // a bare row gives 5 and 6. It is assigned here and not in the slices, because a slice does not
  // know how the previous one ended.
  std::uint32_t number = 1, last = 0;
  for (auto& slice : slices) {
    for (auto& span : slice) {
      if (span.r == 0) span.r = number;
      if (span.r <= last) return false;  // out of order or repeated: the full parse sorts them
      last = span.r;
      number = span.r + 1;
      spans.push_back(span);
    }
  }
  spans_ = std::move(spans);
  return true;
}

bool SheetModel::locate_rows(std::size_t begin, std::size_t end, std::vector<RowSpan>& spans) const {
  // Ending the view at `end` is what makes a row that runs over the slice's bound fail, since its
  // closing tag is then not found.
  const std::string_view text(raw_.data(), end);
  const std::string row_open = "<" + prefix_ + "row";
  const std::string row_close = "</" + prefix_ + "row";
  const std::string cell_open = "<" + prefix_ + "c";
  const std::string cell_close = "</" + prefix_ + "c";
  constexpr auto npos = std::string_view::npos;
  auto next_tag = [&](std::size_t pos) {
    const void* lt = std::memchr(text.data() + pos, '<', end - pos);
    return lt == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(lt) - text.data());
  };
  std::size_t pos = begin;
  while (true) {
    while (pos < end && xml_space(text[pos])) ++pos;
    // Success is possible only here, when whole rows and the blanks between them fill the range
    // exactly.
    if (pos == end) break;
    if (text.compare(pos, row_open.size(), row_open) != 0 || !name_ends(text, pos + row_open.size())) return false;
    RowSpan span;
    span.begin = pos;
    const std::size_t row_tag_end = tag_close(text, pos);
    if (row_tag_end == npos) return false;
    // The text between the element name and the closing bracket. For <row r="5"/> it is r="5"/
    // with its leading space, and the trailing slash marks the row as closed. An attribute value
    // ends in a quote, so that slash cannot belong to one.
    std::string_view inside = text.substr(pos + row_open.size(), row_tag_end - 1 - pos - row_open.size());
    const bool row_closed = !inside.empty() && inside.back() == '/';
    if (row_closed) inside.remove_suffix(1);
    const auto r = raw_attribute(inside, "r");
    if (!r) return false;
    if (*r) {
      const auto res = std::from_chars((*r)->data(), (*r)->data() + (*r)->size(), span.r);
      // The whole value has to be a number within the sheet's limits. Anything else is left to the
      // full parse, which can report an error with the offending text.
      if (res.ec != std::errc{} || res.ptr != (*r)->data() + (*r)->size() || span.r == 0 || span.r > kMaxRows)
        return false;
    }
    pos = row_tag_end;
    std::uint32_t next_col = 1;
    while (!row_closed) {
      pos = next_tag(pos);
      if (pos == npos) return false;
      if (const std::size_t after = end_tag(text, pos, row_close); after != npos) {
        pos = after;
        break;
      }
      // Between cells only another cell or the row's end tag is accepted. Any other element, or a
      // comment, means the row cannot be located by this simple scan.
      if (text.compare(pos, cell_open.size(), cell_open) != 0 || !name_ends(text, pos + cell_open.size())) return false;
      const std::size_t cell_tag_end = tag_close(text, pos);
      if (cell_tag_end == npos) return false;
      std::string_view cell_inside = text.substr(pos + cell_open.size(), cell_tag_end - 1 - pos - cell_open.size());
      const bool cell_closed = !cell_inside.empty() && cell_inside.back() == '/';
      if (cell_closed) cell_inside.remove_suffix(1);
      const auto ref = raw_attribute(cell_inside, "r");
      if (!ref) return false;
      std::uint32_t col = next_col;
      if (*ref) {
        std::uint32_t unused = 0;
        if (!parse_a1(**ref, unused, col)) return false;
      }
      next_col = col + 1;
      // 0 stands for no cell yet, so the minimum must not be taken against it. The cells need not
      // be in order: C, A, D give 1 and 4.
      span.first_col = span.first_col == 0 ? col : std::min(span.first_col, col);
      span.last_col = std::max(span.last_col, col);
      pos = cell_tag_end;
      if (cell_closed) continue;
      // The cell's children up to its end tag; comments, CDATA and processing instructions are left to the full parse.
      while (true) {
        pos = next_tag(pos);
        if (pos == npos || pos + 1 >= end || text[pos + 1] == '!' || text[pos + 1] == '?') return false;
        if (const std::size_t after = end_tag(text, pos, cell_close); after != npos) {
          pos = after;
          break;
        }
        // Some other tag inside the cell, such as v or f: step over its bracket and look for the
        // next one. Nesting needs no count, because only the cell's own end tag stops the loop.
        ++pos;
      }
    }
    span.end = pos;
    spans.push_back(span);
  }
  return true;
}

// Reads up to the rows, then takes one of two ways: locating them and returning early with lazy_
// set, or parsing them all into rows_ and unfolding shared formulas. Both leave head_end_ and
// tail_start_ around the whole sheetData element, which skeleton() relies on.
std::expected<void, base::Failure> SheetModel::parse() {
  XmlReader xml(raw_);
  bool root_seen = false;
  bool found = false;
  std::uint32_t next_row = 1;
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == Event::Done) break;
    if (*e != Event::Start) continue;
    if (!root_seen) {
      root_seen = true;
      // The prefix is taken from the root element, colon included, and used for every element
      // searched for or written later: x:worksheet gives x: and worksheet gives an empty prefix.
      const auto colon = xml.name().find(':');
      if (colon != std::string_view::npos) prefix_ = std::string(xml.name().substr(0, colon + 1));
      continue;
    }
    if (xml.depth() != 2 || xml.local_name() != "sheetData") continue;
    found = true;
    head_end_ = xml.tag_start();
    if (xml.self_closing()) {
      (void)xml.next();
      tail_start_ = xml.consumed();
      break;
    }
    {
      // Rows located without parsing them, unless the sheet needs the full parse (shared formulas become plain
      // ones there).
      const std::string data_end_tag = "</" + prefix_ + "sheetData>";
      const std::size_t data_begin = xml.consumed();
      // The search takes the last such end tag and wants it spelled without blanks; otherwise the
      // full parse runs. The word shared anywhere in the rows, even in a cell's text, also leads
      // there, which costs time but not correctness.
      const std::size_t data_end = raw_.rfind(data_end_tag);
      if (data_end != std::string::npos && data_end >= data_begin &&
          !mentions(std::string_view(raw_).substr(data_begin, data_end - data_begin), "shared") &&
          index_rows(data_begin, data_end)) {
        lazy_ = true;
        tail_start_ = data_end + data_end_tag.size();
        return {};
      }
    }
    while (true) {
      auto ev = xml.next();
      if (!ev) return std::unexpected(ev.error());
      if (*ev == Event::Done) return std::unexpected(base::parse_failure("XmlError: документ оборван"));
      if (*ev == Event::End && xml.depth() == 1) {
        tail_start_ = xml.consumed();
        break;
      }
      if (*ev != Event::Start || xml.local_name() != "row") continue;
      auto row = parse_row(xml, 0, next_row);
      if (!row) return std::unexpected(row.error());
      next_row = row->r + 1;
      rows_.push_back(std::move(*row));
    }
    break;
  }
  if (!found) return std::unexpected(base::parse_failure("XmlError: в листе нет sheetData"));
  // Binary searches over rows_ and the merge in serialize() both need ascending row numbers.
  auto by_row = [](const RowRec& a, const RowRec& b) { return a.r < b.r; };
  if (!std::is_sorted(rows_.begin(), rows_.end(), by_row)) std::stable_sort(rows_.begin(), rows_.end(), by_row);

  // Shared formulas become plain formulas, so that any cell can change or move on its own.
  struct Master {
    std::uint32_t row, col;
    std::string text;
  };
  // Keyed by the si attribute. All masters are collected before a cell is rewritten, so a
  // dependent cell may stand before its master. The pointers in `shared` stay valid because
  // neither pass adds or removes rows or cells.
  std::unordered_map<std::string, Master> masters;
  std::vector<std::pair<RowRec*, CellRec*>> shared;
  for (auto& row : rows_) {
    for (auto& cell : row.cells) {
      if (cell.inner.find("shared") == std::string_view::npos) continue;
      const FElement f = find_f(cell.inner);
      if (!f.found || f.type != "shared") continue;
      if (!f.text.empty()) masters[f.si] = {row.r, cell.col, f.text};
      shared.emplace_back(&row, &cell);
    }
  }
  for (auto& [row, cell] : shared) {
    const FElement f = find_f(cell->inner);
    const auto it = masters.find(f.si);
    std::string text = f.text;
    if (text.empty()) {
      if (it == masters.end()) continue;
      // A dependent cell has no text of its own and takes the master's, moved by the distance
      // between them: with A2+B2 in C2, cell C5 is 3 rows down and 0 columns across and gets
      // A5+B5. The difference may be negative, hence the signed 64-bit type. Without a master the
      // cell is left as it was.
      text = shift_formula(it->second.text, static_cast<std::int64_t>(row->r) - it->second.row,
                           static_cast<std::int64_t>(cell->col) - it->second.col);
    }
    // Only the f element is replaced, and it loses its attributes; what stands around it, such as
    // the cached value, is carried over.
    std::string inner(cell->inner.substr(0, f.begin));
    inner += "<" + prefix_ + "f>" + xml_escape(text) + "</" + prefix_ + "f>";
    inner += cell->inner.substr(f.end);
    cell->inner = keep(std::move(inner));
  }
  // The formulas now differ from the part's text, so the sheet counts as changed although no
  // operation has touched it yet.
  if (!shared.empty()) dirty_ = true;
  return {};
}

// Merges two ascending lists. With spans 1, 2 and 5, of which 2 is already parsed, and rows_
// holding 2 and a newly created 3, the result is 1, 2, 3, 5. The rows move to a new vector, so
// pointers obtained from cell() before this call no longer hold.
std::expected<void, base::Failure> SheetModel::expand() {
  if (!lazy_) return {};
  std::vector<RowRec> all;
  all.reserve(spans_.size() + rows_.size());
  auto touched = rows_.begin();
  for (const auto& span : spans_) {
    while (touched != rows_.end() && touched->r < span.r) all.push_back(std::move(*touched++));
    // This row is already among the touched ones and may carry changes; reading its old bytes
    // would bring it back twice.
    if (span.parsed) continue;
    auto row = parse_span(span);
    if (!row) return std::unexpected(row.error());
    all.push_back(std::move(*row));
  }
  while (touched != rows_.end()) all.push_back(std::move(*touched++));
  rows_ = std::move(all);
  spans_.clear();
  spans_.shrink_to_fit();
  lazy_ = false;
  return {};
}

// Searches one stretch from the first located row to the last, including the old bytes of rows
// parsed since. A true result may therefore come from a row that now reads differently, so it is
// only a reason to look closer.
bool SheetModel::unparsed_rows_mention(std::string_view needle) const {
  if (!lazy_ || spans_.empty()) return false;
  const std::size_t begin = spans_.front().begin;
  return mentions(std::string_view(raw_).substr(begin, spans_.back().end - begin), needle);
}

std::expected<std::vector<SheetModel::RowCell>, base::Failure> SheetModel::unparsed_formula_cells() {
  std::vector<RowCell> found;
  if (!lazy_) return found;
  // The rows were located, so their markup is rows of cells with no comment, CDATA or processing instruction
  // among them, and a '<' there starts a tag: the cell holding an f element is the last cell tag before it.
  const std::string f_open = "<" + prefix_ + "f";
  const std::string cell_open = "<" + prefix_ + "c";
  const std::string cell_close = "</" + prefix_ + "c";
  constexpr auto npos = std::string_view::npos;
  for (const auto& span : spans_) {
    if (span.parsed) continue;
    const std::string_view text = std::string_view(raw_).substr(span.begin, span.end - span.begin);
    std::vector<RowCell> of_row;
    bool plain = true;  // every formula cell found and numbered by its own r attribute
    for (std::size_t hit = text.find(f_open); hit != npos; hit = text.find(f_open, hit + 1)) {
      if (!name_ends(text, hit + f_open.size())) continue;
      std::size_t open = hit;
      // Walks back from the f element to the nearest tag that is really a cell: the opening text
      // also matches longer names starting with c, which the name check rejects. Reaching the
      // start of the row gives npos.
      do {
        open = open == 0 ? npos : text.rfind(cell_open, open - 1);
      } while (open != npos && !name_ends(text, open + cell_open.size()));
      const std::size_t tag_end = open == npos ? npos : tag_close(text, open);
      // A cell tag that does not close before the f element cannot be its parent, so the quick
      // search gives up on this row.
      if (tag_end == npos || tag_end > hit) {
        plain = false;
        break;
      }
      std::size_t close = text.find(cell_close, hit);
      while (close != npos && end_tag(text, close, cell_close) == npos) close = text.find(cell_close, close + 1);
      const auto ref = raw_attribute(text.substr(open + cell_open.size(), tag_end - 1 - open - cell_open.size()), "r");
      std::uint32_t row = 0, col = 0;
      if (close == npos || !ref || !*ref || !parse_a1(**ref, row, col)) {
        plain = false;
        break;
      }
      RowCell entry;
      entry.row = span.r;
      entry.cell.col = col;
      // Only the column and the children are filled in on this path; style, type and extra keep
      // their defaults. The view points into raw_, so it outlives the loop.
      entry.cell.inner = text.substr(tag_end, close - tag_end);
      of_row.push_back(entry);
      hit = close;  // the next f element is in a later cell
    }
    if (!plain) {
      // A cell numbered by its place in the row, or markup this search does not follow: the row is read whole.
      auto parsed = parse_span(span);
      if (!parsed) return std::unexpected(parsed.error());
      of_row.clear();
      // Testing for the letter f is loose, so a cell whose text merely contains it is also
      // returned; formula_of() gives nothing for such a cell.
      for (const auto& cell : parsed->cells)
        if (cell.inner.find('f') != std::string_view::npos) of_row.push_back(RowCell{span.r, cell});
    }
    found.insert(found.end(), of_row.begin(), of_row.end());
  }
  return found;
}

std::expected<void, base::Failure> SheetModel::parse_rows(std::uint32_t first, std::uint32_t last) {
  if (!lazy_ || first > last) return {};
  auto span =
      std::lower_bound(spans_.begin(), spans_.end(), first, [](const RowSpan& s, std::uint32_t v) { return s.r < v; });
  // Counted before anything is parsed, because each single row is inserted into the middle of a
  // vector and shifts those after it. Rows already parsed cost nothing and are not counted.
  std::size_t waiting = 0;
  for (auto it = span; it != spans_.end() && it->r <= last; ++it) waiting += it->parsed ? 0 : 1;
  // Each row goes into its place among the parsed ones; past a few thousand, parsing them all at once is cheaper.
  if (waiting > 4096) return expand();
  for (; span != spans_.end() && span->r <= last; ++span) {
    if (span->parsed) continue;
    auto parsed = parse_span(*span);
    if (!parsed) return std::unexpected(parsed.error());
    const auto at =
        std::lower_bound(rows_.begin(), rows_.end(), span->r, [](const RowRec& r, std::uint32_t v) { return r.r < v; });
    rows_.insert(at, std::move(*parsed));
    // Set only after the row is in rows_, so if a later row fails, those before it remain in a
    // consistent state.
    span->parsed = true;
  }
  return {};
}

// A deque does not move its elements when one is added at the end, so views handed out earlier
// stay valid. Nothing is removed from it: replaced texts remain until the model goes, which also
// keeps copies of a CellRec readable.
std::string_view SheetModel::keep(std::string text) {
  kept_.push_back(std::move(text));
  return kept_.back();
}

// Looks in the parsed rows first, then for a located row to parse, and only then starts an empty
// one. The sheet is marked dirty even if the caller just reads. The pointer holds until the next
// insertion into rows_ or into this row, so take one cell, finish with it, then ask for another.
std::expected<CellRec*, base::Failure> SheetModel::cell(std::uint32_t row, std::uint32_t col) {
  dirty_ = true;
  auto rit =
      std::lower_bound(rows_.begin(), rows_.end(), row, [](const RowRec& r, std::uint32_t v) { return r.r < v; });
  if (rit == rows_.end() || rit->r != row) {
    RowRec fresh;
    fresh.r = row;
    if (lazy_) {
      const auto sit = std::lower_bound(spans_.begin(), spans_.end(), row,
                                        [](const RowSpan& s, std::uint32_t v) { return s.r < v; });
      if (sit != spans_.end() && sit->r == row && !sit->parsed) {
        auto parsed = parse_span(*sit);
        if (!parsed) return std::unexpected(parsed.error());
        fresh = std::move(*parsed);
        // From here on the row in rows_ stands for this span, and serialize() skips the original
        // bytes.
        sit->parsed = true;
      }
    }
    rit = rows_.insert(rit, std::move(fresh));
  }
  auto& cells = rit->cells;
  auto cit =
      std::lower_bound(cells.begin(), cells.end(), col, [](const CellRec& c, std::uint32_t v) { return c.col < v; });
  if (cit == cells.end() || cit->col != col) {
    CellRec fresh;
    fresh.col = col;
    cit = cells.insert(cit, fresh);
  }
  return &*cit;
}

// A cell element counts even when it holds only a style. Row elements without cells do not.
std::uint32_t SheetModel::max_row() const {
  std::uint32_t found = 0;
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
    if (!it->cells.empty()) {
      found = it->r;
      break;
    }
  // Parsed rows gave a lower bound, so only spans beyond it matter. With 10 found there and
  // located rows up to 20, of which 20 has no cell and 19 has one, the answer is 19. Parsed spans
  // are skipped because their cells may have changed.
  for (auto it = spans_.rbegin(); it != spans_.rend() && it->r > found; ++it)
    if (!it->parsed && it->first_col != 0) return it->r;
  return found;
}

void SheetModel::set_empty(CellRec& cell) {
  dirty_ = true;
  cell.changed = true;
  cell.type = CellType::None;
  cell.inner = {};
}

void SheetModel::set_number(CellRec& cell, double value) {
  dirty_ = true;
  cell.changed = true;
  // A cell without a t attribute is numeric, so clearing the type is what makes the value read as
  // a number and not, say, as a shared string index.
  cell.type = CellType::None;
  cell.inner = keep("<" + prefix_ + "v>" + number_xml(value) + "</" + prefix_ + "v>");
}

void SheetModel::set_bool(CellRec& cell, bool value) {
  dirty_ = true;
  cell.changed = true;
  cell.type = CellType::Bool;
  cell.inner = keep("<" + prefix_ + "v>" + (value ? "1" : "0") + "</" + prefix_ + "v>");
}

std::expected<void, base::Failure> SheetModel::set_text(CellRec& cell, std::string_view text) {
  // The limit is checked on the decoded text, not on its bytes, and before any change, so a
  // refused text leaves the cell as it was.
  if (base::utf8_decode(text).size() > kMaxCellText)
    return std::unexpected(std::string("Текст длиннее 32 767 символов не помещается в ячейку Excel"));
  dirty_ = true;
  cell.changed = true;
  cell.type = CellType::InlineStr;
  cell.inner = keep(inline_string_xml(prefix_, text));
  return {};
}

void SheetModel::set_formula(CellRec& cell, std::string_view formula) {
  dirty_ = true;
  cell.changed = true;
  // The old type described the old content. The new element has no v, so there is no result for a
  // type to describe.
  cell.type = CellType::None;
  cell.inner = keep("<" + prefix_ + "f>" + xml_escape(formula) + "</" + prefix_ + "f>");
}

// Cuts the f element out by its offsets and puts a new one in its place, so the bytes before and
// after it survive. `changed` is not set, since the content is still the same formula; only the
// fallback for a cell without one goes through set_formula and sets it.
void SheetModel::replace_formula(CellRec& cell, std::string_view formula) {
  const FElement f = find_f(cell.inner);
  if (!f.found) {
    set_formula(cell, formula);
    return;
  }
  dirty_ = true;
  std::string inner(cell.inner.substr(0, f.begin));
  inner += "<" + prefix_ + "f" + f.attrs + ">" + xml_escape(formula) + "</" + prefix_ + "f>";
  inner += cell.inner.substr(f.end);
  cell.inner = keep(std::move(inner));
}

void SheetModel::set_array_ref(CellRec& cell, std::string_view ref) {
  const FElement f = find_f(cell.inner);
  if (!f.found) return;
  dirty_ = true;
  std::string attrs;
  XmlReader xml(cell.inner.substr(f.begin, f.end - f.begin));
  // Reads the f element again to swap one value while the other attributes keep their order. An
  // element without a ref attribute does not gain one.
  if (auto e = xml.next(); e && *e == Event::Start)
    for (const auto& [name, value] : xml.raw_attrs()) attrs += raw_attr(name, name == "ref" ? ref : value);
  std::string inner(cell.inner.substr(0, f.begin));
  inner += "<" + prefix_ + "f" + attrs + ">" + xml_escape(f.text) + "</" + prefix_ + "f>";
  inner += cell.inner.substr(f.end);
  cell.inner = keep(std::move(inner));
}

std::optional<std::string> SheetModel::formula_of(const CellRec& cell) {
  const FElement f = find_f(cell.inner);
  if (!f.found) return std::nullopt;
  // Empty for an f element without text, which differs from nullopt for a cell with no formula.
  return f.text;
}

std::optional<SheetModel::Formula> SheetModel::formula_element(const CellRec& cell) {
  FElement f = find_f(cell.inner);
  if (!f.found) return std::nullopt;
  return Formula{std::move(f.text), std::move(f.type), std::move(f.si), std::move(f.ref)};
}

void SheetModel::drop_result(CellRec& cell) {
  const FElement f = find_f(cell.inner);
  dirty_ = true;
  // The type belonged to the cached value, for example str for a text result, and would be wrong
  // without it. `changed` stays as it is.
  cell.type = CellType::None;
  cell.inner = f.found ? keep(std::string(cell.inner.substr(f.begin, f.end - f.begin))) : std::string_view{};
}

std::optional<std::string> SheetModel::array_ref_of(const CellRec& cell) {
  const FElement f = find_f(cell.inner);
  // These two kinds carry a range that the formula fills; a ref on another kind is ignored.
  if (!f.found || (f.type != "array" && f.type != "dataTable") || f.ref.empty()) return std::nullopt;
  return f.ref;
}

// The rows are replaced by one marked empty element, so the document stays small however large the
// sheet is. Later calls return the same document, and edits made to it reach the output through
// serialize().
std::expected<pugi::xml_document*, base::Failure> SheetModel::skeleton() {
  if (skeleton_) return skeleton_.get();
  std::string text = raw_.substr(0, head_end_);
  text += "<" + prefix_ + "sheetData " + std::string(kPlaceholder) + "=\"1\"/>";
  text.append(raw_, tail_start_, std::string::npos);
  auto doc = std::make_unique<pugi::xml_document>();
  // The extra flag keeps text made only of blanks when it is an element's sole content; by default
  // pugixml drops it, and the part would lose it on writing.
  const auto result = doc->load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!result) return std::unexpected(base::parse_failure("XmlError: " + std::string(result.description())));
  skeleton_ = std::move(doc);
  return skeleton_.get();
}

// Addresses are built from the row number and the column, not kept from the source, so moving a
// row or cell takes only a change to its number. A row with neither cells nor attributes says
// nothing and is left out.
void SheetModel::append_row(std::string& out, const RowRec& row) const {
  if (row.cells.empty() && row.attrs.empty()) return;
  const std::string number = std::to_string(row.r);
  out += "<";
  out += prefix_;
  out += "row r=\"";
  out += number;
  out += '"';
  out += row.attrs;
  if (row.cells.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& cell : row.cells) {
    out += '<';
    out += prefix_;
    out += "c r=\"";
    out += column_letters(cell.col);
    out += number;
    out += '"';
    if (cell.style >= 0) {
      out += " s=\"";
      out += std::to_string(cell.style);
      out += '"';
    }
    if (cell.type != CellType::None) {
      out += " t=\"";
      out += type_name(cell.type);
      out += '"';
    }
    out += cell.extra;
    if (cell.inner.empty()) {
      out += "/>";
    } else {
      out += '>';
      out += cell.inner;
      out += "</";
      out += prefix_;
      out += "c>";
    }
  }
  out += "</";
  out += prefix_;
  out += "row>";
}

// The returned pieces are views into raw_ and kept_, so the model must outlive them and must not
// be changed through raw_ meanwhile. Joined in order they give the head, the rows and the tail of
// the part.
std::expected<Pieces, base::Failure> SheetModel::serialize() {
  auto doc = skeleton();
  if (!doc) return std::unexpected(doc.error());
  pugi::xml_node root = (*doc)->document_element();
  // The dimension follows the cells: parsed rows and the rows still as written.
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  // Grows the bounding box by one row's columns; 0 means nothing covered yet. Row 2 with columns 2
  // to 4 and row 7 with 1 to 3 give rows 2 to 7 and columns 1 to 4. Relying on a row's first and
  // last cell needs the cells sorted.
  auto cover = [&](std::uint32_t r, std::uint32_t first, std::uint32_t last) {
    r1 = r1 == 0 ? r : std::min(r1, r);
    r2 = std::max(r2, r);
    c1 = c1 == 0 ? first : std::min(c1, first);
    c2 = std::max(c2, last);
  };
  for (const auto& row : rows_)
    if (!row.cells.empty()) cover(row.r, row.cells.front().col, row.cells.back().col);
  for (const auto& span : spans_)
    if (!span.parsed && span.first_col != 0) cover(span.r, span.first_col, span.last_col);
  const std::string ref =
      r1 == 0 ? std::string("A1")
              : (r1 == r2 && c1 == c2 ? column_letters(c1) + std::to_string(r1) : format_box(Box{r1, c1, r2, c2}));
  // An existing dimension is updated; a sheet without one does not get one.
  if (pugi::xml_node dim = root.child((prefix_ + "dimension").c_str())) {
    if (dim.attribute("ref"))
      dim.attribute("ref").set_value(ref.c_str());
    else
      dim.append_attribute("ref").set_value(ref.c_str());
  }
  std::string text = write_document(**doc);
  const auto marker = text.find(kPlaceholder);
  if (marker == std::string::npos) return std::unexpected(base::parse_failure("XmlError: потеряно место данных листа"));
  // The marker sits inside the empty sheetData tag, so the nearest bracket before it and the first
  // /> after it enclose the whole element, which gives way to the real rows.
  const auto open = text.rfind('<', marker);
  const auto close = text.find("/>", marker);
  // Runs of untouched rows stay views into the part's text; parsed rows are written anew between them.
  Pieces pieces;
  pieces.push_back(keep(text.substr(0, open) + "<" + prefix_ + "sheetData>"));
  std::string written;
  // With every row parsed, the whole sheet is rebuilt in one string of about the original size;
  // reserving it up front avoids repeated copying. In the lazy case only the touched rows go
  // there.
  if (!lazy_) {
    written.reserve(raw_.size() + 4096);
    base::prepare_for_filling(written.data(), raw_.size());
  }
  // The current run of untouched rows as offsets in raw_, with npos for none. Consecutive rows
  // extend it to one view, which also takes in the blanks between them.
  std::size_t run_begin = std::string::npos, run_end = 0;
  auto flush_written = [&] {
    if (written.empty()) return;
    pieces.push_back(keep(std::move(written)));
    // A moved-from string has no specified content, so it is given a known empty state before it
    // collects the next rows.
    written = std::string();
  };
  auto flush_run = [&] {
    if (run_begin == std::string::npos) return;
    pieces.push_back(std::string_view(raw_).substr(run_begin, run_end - run_begin));
    run_begin = std::string::npos;
  };
  // With row 2 of rows 1 to 3 touched, the pieces are the bytes of row 1, the new row 2 and the
  // bytes of row 3. Meeting row 2 here is what ends the first run. So while the sheet is lazy a
  // parsed row must stay in rows_ under its number; taken out, its old bytes would fall inside the
  // joined run. Call expand() before removing or renumbering rows.
  auto row = rows_.begin();
  for (const auto& span : spans_) {
    for (; row != rows_.end() && row->r < span.r; ++row) {
      flush_run();
      append_row(written, *row);
    }
    if (span.parsed) continue;
    // Rows written so far come before this span, so they must go out before its run can.
    flush_written();
    if (run_begin == std::string::npos) run_begin = span.begin;
    run_end = span.end;
  }
  // The last run precedes the remaining touched rows, which lie at or beyond the end of the
  // located ones. After expand() there are no spans, and the loop below writes every row.
  flush_run();
  for (; row != rows_.end(); ++row) append_row(written, *row);
  flush_written();
  pieces.push_back(keep("</" + prefix_ + "sheetData>" + text.substr(close + 2)));
  return pieces;
}

}  // namespace nivora::tools::sheets
