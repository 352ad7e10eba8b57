// The cell model: renderings, date serials, numbers written as text and column typing.
#include "tools/sheets/cell.hpp"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ru-office/dates.hpp"
#include "tools/args.hpp"

namespace nivora::tools::sheets {
namespace {

// Converts cell values between their forms: Excel serials and ISO text become a day count from
// 1970-01-01 plus nanoseconds within the day, and values of each kind become display text or JSON
// through shared number, date and error helpers. Numbers written as text are normalised step by
// step until a plain decimal remains. The column classifier uses that parser, and then a date
// parser, to tell numbers and dates stored as text from ordinary text. The parsers report unusable
// input by returning nothing, and no state is kept between calls.
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;

struct ErrorName {
  ErrorKind kind;
  std::string_view name;
  std::string_view stored;
};
// The short name is what the renderings print after '#'; the stored form is matched exactly, case
// included, when text is recognised as an error.
constexpr std::array<ErrorName, 8> kErrors = {{
    {ErrorKind::Div0, "Div0", "#DIV/0!"},
    {ErrorKind::NA, "NA", "#N/A"},
    {ErrorKind::Name, "Name", "#NAME?"},
    {ErrorKind::Null, "Null", "#NULL!"},
    {ErrorKind::Num, "Num", "#NUM!"},
    {ErrorKind::Ref, "Ref", "#REF!"},
    {ErrorKind::Value, "Value", "#VALUE!"},
    {ErrorKind::GettingData, "GettingData", "#GETTING_DATA"},
}};

// The modulo keeps the result at two digits, so it fits the buffer with its terminator.
std::string two(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  for (const auto& e : kErrors)
    if (e.kind == kind) return e.name;
  // Reached only by a kind that has no row in the table.
  return "Value";
}

std::optional<ErrorKind> error_kind_from_text(std::string_view text) {
  for (const auto& e : kErrors)
    if (e.stored == text) return e.kind;
  return std::nullopt;
}

CellValue text_cell(std::string text) {
  // Text made of spaces alone counts as an empty cell; other text keeps its outer spaces.
  if (base::trim_unicode_space(text).empty()) return std::monostate{};
  return CellValue{std::move(text)};
}

// Howard Hinnant's civil-date algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end and lets one formula
  // give the month offsets. January and February thus belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
  // doe is 0, so the result is 5 * 146097 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The correction terms take out the leap days passed so far in the era, so that dividing by 365
  // gives the right year even on a leap day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0: values 0 to 9 are March to December, 10 and 11 are January
  // and February, for which the next line moves to the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::optional<DateTime> serial_to_datetime(double serial, bool date1904) {
  if (!std::isfinite(serial)) return std::nullopt;
  // Day 0 of the 1904 system, 1 January 1904, is serial 1462 in the 1900 system, so one path
  // serves both from here on.
  if (date1904) serial += 1462;
  // The 1900 system counts a 29 February 1900 that never existed. Counting from 30 December 1899
  // is therefore right from serial 61 on, while earlier serials need one more day: 1 becomes 2,
  // which is 1 January 1900.
  if (serial < 60) serial += 1;
  // Dates beyond ±262,000 years cannot be written as calendar dates.
  if (std::fabs(serial) > 95'000'000.0) return std::nullopt;
  // Rounding to milliseconds absorbs the error of the binary fraction, which could otherwise show
  // a time one second early. The bound above keeps the product near 8.2e15 at most, well inside 64
  // bits.
  const auto ms = static_cast<std::int64_t>(std::llround(serial * 86'400'000.0));
  constexpr std::int64_t kMsPerDay = 86'400'000;
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // Integer division truncates toward zero, so moments before the base date borrow a day: -1 ms
  // becomes day -1 with 86,399,999 ms.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  const std::int64_t base = days_from_civil(1899, 12, 30);
  return DateTime{base + days, rest * 1'000'000};
}

// Takes a date alone or one followed by T, hh:mm:ss and an optional fraction. Missing seconds, a
// zone suffix or other trailing characters give nothing.
std::optional<DateTime> parse_iso_datetime(std::string_view text) {
  auto digits = [&](std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  // An optional sign and four or more year digits, as the ISO form allows.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  std::size_t year_end = pos;
  while (year_end < text.size() && text[year_end] >= '0' && text[year_end] <= '9') ++year_end;
  if (year_end - pos < 4 || year_end - pos > 6) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = pos; i < year_end; ++i) year = year * 10 + (text[i] - '0');
  if (negative) year = -year;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (year_end + 6 > text.size() || text[year_end] != '-' || !digits(year_end + 1, 2, month) ||
      text[year_end + 3] != '-' || !digits(year_end + 4, 2, day))
    return std::nullopt;
  std::size_t p = year_end + 6;
  std::int64_t nanos = 0;
  if (p != text.size()) {
    if (text[p] != 'T' || !digits(p + 1, 2, hour) || p + 3 >= text.size() || text[p + 3] != ':' ||
        !digits(p + 4, 2, minute) || p + 6 >= text.size() || text[p + 6] != ':' || !digits(p + 7, 2, second))
      return std::nullopt;
    p += 9;
    if (p < text.size() && text[p] == '.') {
      ++p;
      // The first fraction digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and
      // 50,000,000. After nine digits the scale is zero and further digits add nothing.
      std::int64_t scale = 100'000'000;
      const std::size_t start = p;
      while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        nanos += (text[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return std::nullopt;
    }
    if (p != text.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // The calendar type refuses days that a month lacks, such as 30 February. The year needs its own
  // bound because std::chrono::year represents only -32767 to 32767.
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                        std::chrono::day{day}};
  if (year < -32767 || year > 32767 || !ymd.ok()) return std::nullopt;
  return DateTime{days_from_civil(year, month, day),
                  (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * 1'000'000'000 + nanos};
}

std::string format_cell_datetime(const DateTime& dt) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(dt.days, y, m, d);
  char year[24];
  if (y >= 0)
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
  else
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-y));
  std::string out = std::string(year) + "-" + two(m) + "-" + two(d);
  const std::int64_t seconds = dt.nanos / 1'000'000'000;
  // Times less than one second after midnight are left out too, so midnight and a pure date look
  // the same.
  if (seconds == 0) return out;
  const auto h = static_cast<unsigned>(seconds / 3600);
  const auto mi = static_cast<unsigned>(seconds / 60 % 60);
  const auto s = static_cast<unsigned>(seconds % 60);
  return out + "T" + two(h) + ":" + two(mi) + ":" + two(s);
}

double round6(double x) {
  const double scaled = x * 1'000'000.0;
  // Huge values overflow when scaled and come back unrounded, as do NaN and infinity.
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / 1'000'000.0;
}

namespace {
// 9e15 lies below 2^53, up to which a double holds whole numbers exactly, so the callers' cast to
// a 64-bit integer loses nothing.
bool whole_below_limit(double x) {
  return std::isfinite(x) && std::fabs(x) < 9e15 && std::trunc(x) == x;
}
}  // namespace

std::string format_cell_number(double x) {
  if (whole_below_limit(x)) return std::to_string(static_cast<std::int64_t>(x));
  const double r = round6(x);
  // Also catches negative zero: -0.0000001 prints "0", not "-0".
  if (r == 0) return "0";
  // The largest double takes 309 digits in fixed notation, so the buffer has room. to_chars writes
  // the shortest digits that read back to the same value, without padding zeros.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  if (res.ec != std::errc{}) return std::to_string(r);
  return std::string(buf, res.ptr);
}

// An error is written with its short name, as "#Div0" rather than "#DIV/0!", and an empty cell
// gives an empty string.
std::string cell_text(const CellValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(double x) const { return format_cell_number(x); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
    std::string operator()(const DateTime& dt) const { return format_cell_datetime(dt); }
    std::string operator()(const CellError& e) const { return "#" + std::string(error_kind_name(e.kind)); }
  };
  return std::visit(Visitor{}, value);
}

Json cell_json(const CellValue& value) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(double x) const {
      // Whole numbers go out as JSON integers, 5 rather than 5.0; the next test is needed because
      // JSON cannot express NaN or infinity.
      if (whole_below_limit(x)) return static_cast<std::int64_t>(x);
      if (!std::isfinite(x)) return nullptr;
      return round6(x);
    }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(bool b) const { return b; }
    Json operator()(const DateTime& dt) const { return format_cell_datetime(dt); }
    Json operator()(const CellError& e) const { return "#" + std::string(error_kind_name(e.kind)); }
  };
  return std::visit(Visitor{}, value);
}

namespace {

void remove_all(std::u32string& text, std::u32string_view what) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::u32string::npos) text.erase(pos, what.size());
}

// Thousands groups after the first: exactly three ASCII digits each.
bool valid_groups(std::u32string_view text, char32_t sep) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == U'-') ++start;
  std::u32string_view rest = text.substr(start);
  std::size_t pos = rest.find(sep);
  while (pos != std::u32string_view::npos) {
    const std::size_t next = rest.find(sep, pos + 1);
    const std::size_t end = next == std::u32string_view::npos ? rest.size() : next;
    // 1.234.567 passes, while 12.03.2024 fails at the group "03", which keeps such a date from
    // being read as a number. The length of the first group is not checked.
    if (end - pos - 1 != 3) return false;
    for (std::size_t i = pos + 1; i < end; ++i)
      if (rest[i] < U'0' || rest[i] > U'9') return false;
    pos = next;
  }
  return true;
}

// Copies the text to ASCII for from_chars. A sign is accepted only at the front, so "5-3" gives
// nothing, and a minus is applied to the finished value.
std::optional<double> read_decimal(std::u32string_view text) {
  std::size_t i = 0;
  std::string ascii;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) {
    if (text[i] == U'-') ascii.push_back('-');
    ++i;
  }
  bool digit = false, dot = false;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c >= U'0' && c <= U'9') {
      digit = true;
      ascii.push_back(static_cast<char>(c));
    } else if (c == U'.' && !dot) {
      dot = true;
      ascii.push_back('.');
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  std::string body = ascii.front() == '-' ? ascii.substr(1) : ascii;
  // Evens out a dot at either edge: ".5" is read as "0.5" and "5." as "5".
  if (body.front() == '.') body.insert(body.begin(), '0');
  if (body.back() == '.') body.pop_back();
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  if (res.ec != std::errc{} || res.ptr != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return ascii.front() == '-' ? -value : value;
}

}  // namespace

// Removes currency marks and spaces, settles which character is the decimal mark, then lets
// read_decimal check the rest: "1 234,50 ₽" gives 1234.5. A percent sign is dropped without
// scaling, so "15%" gives 15.
std::optional<double> parse_money(std::string_view input) {
  std::u32string text = base::utf8_decode(base::trim_unicode_space(input));
  if (text.empty()) return std::nullopt;
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : text)
    if (c != U'$' && c != U'%' && c != U'€' && c != U'₽') out.push_back(c);
  // The form with the dot goes first; otherwise its dot would stay behind and be counted as a
  // decimal mark or separator.
  remove_all(out, U"руб.");
  remove_all(out, U"руб");
  remove_all(out, U"р.");
  text.clear();
  // Spaces inside the number go too, as they may group thousands, and the typographic minus
  // becomes the ASCII one that read_decimal accepts.
  for (const char32_t c : out) {
    if (base::is_unicode_space(c)) continue;
    text.push_back(c == U'\u2212' ? U'-' : c);
  }
  if (text.empty()) return std::nullopt;
  bool digit = false;
  // A letter still present after the currency words are gone means the text is no amount, as in "5
  // шт".
  for (const char32_t c : text) {
    if ((c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) ||
        u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
      return std::nullopt;
    digit = digit || (c >= U'0' && c <= U'9');
  }
  if (!digit) return std::nullopt;
  std::size_t dots = 0, commas = 0;
  for (const char32_t c : text) {
    dots += c == U'.';
    commas += c == U',';
  }
  std::u32string number;
  if (dots > 0 && commas > 0) {
    // When both marks occur, the later one is the decimal mark: 1.234,56 and 1,234.56 both give
    // 1234.56.
    const bool comma_last = text.rfind(U',') > text.rfind(U'.');
    for (const char32_t c : text) {
      if (comma_last) {
        if (c == U'.') continue;
        number.push_back(c == U',' ? U'.' : c);
      } else if (c != U',') {
        number.push_back(c);
      }
    }
  } else if (dots >= 2 || commas >= 2) {
    // A mark that occurs twice cannot be a decimal mark, so it has to separate proper thousands
    // groups.
    const char32_t sep = dots >= 2 ? U'.' : U',';
    if (!valid_groups(text, sep)) return std::nullopt;
    for (const char32_t c : text)
      if (c != sep) number.push_back(c);
  } else if (commas == 1) {
    // A lone comma is read as a decimal mark, so "1,234" gives 1.234, not 1234.
    for (const char32_t c : text) number.push_back(c == U',' ? U'.' : c);
  } else {
    number = text;
  }
  return read_decimal(number);
}

// Looks at the first sample_size rows only. Empty cells and rows too short to reach the column are
// left out of the total, so gaps do not make a column mixed.
std::string classify_cell(const std::vector<std::vector<CellValue>>& rows, std::size_t column,
                          std::size_t sample_size) {
  // Counted in a fixed order; on a tie the earlier kind of this list wins.
  static constexpr std::array<std::string_view, 7> kKinds = {"number", "number_text", "date_text", "text",
                                                             "bool",   "date",        "error"};
  std::array<std::size_t, 7> counts{};
  std::size_t total = 0;
  const std::size_t n = std::min(sample_size, rows.size());
  for (std::size_t r = 0; r < n; ++r) {
    if (column >= rows[r].size()) continue;
    const CellValue& cell = rows[r][column];
    std::size_t kind = 0;
    if (is_empty(cell)) continue;
    if (std::holds_alternative<double>(cell)) {
      kind = 0;
    } else if (const auto* s = text_of(cell)) {
      // Numbers are tried before dates, so text that both parsers accept counts as number_text.
      if (parse_money(*s))
        kind = 1;
      else if (ru::parse_date_any(*s))
        kind = 2;
      else
        kind = 3;
    } else if (std::holds_alternative<bool>(cell)) {
      kind = 4;
    } else if (std::holds_alternative<DateTime>(cell)) {
      kind = 5;
    } else {
      kind = 6;
    }
    ++counts[kind];
    ++total;
  }
  if (total == 0) return "empty";
  std::size_t best = 0;
  for (std::size_t k = 1; k < counts.size(); ++k)
    if (counts[k] > counts[best]) best = k;
  // The leading kind needs at least 80% of the counted cells, tested in integers: 8 of 10 compares
  // 80 < 80 and keeps its kind, 7 of 10 compares 70 < 80 and is mixed.
  if (counts[best] * 10 < total * 8) return "mixed";
  return std::string(kKinds[best]);
}

}  // namespace nivora::tools::sheets
