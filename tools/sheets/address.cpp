// A1 addresses, column letters and the translation of Russian formula notation.
#include "tools/sheets/address.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"

namespace nivora::tools::sheets {
namespace {

// Converts between A1 notation and row and column numbers, and rewrites formulas typed with
// Russian function names into the English form. Parsing is layered: the lenient parsers return
// nothing on a mismatch, while the strict ones call them first, then check the sheet limits or
// look at the text again just to choose a Russian hint. The formula rewrite makes several passes
// over decoded code points, each leaving double-quoted strings alone, and the separator pass
// depends on whether an earlier one saw Russian notation. No state is kept between calls.
bool ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
bool ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Drops '$' wherever it stands, but trims spaces only at the ends. A space left inside, as in "B
// 10", makes the later parse fail.
std::string without_dollars(std::string_view text) {
  std::string out;
  for (const char c : base::trim_unicode_space(text))
    if (c != '$') out.push_back(c);
  return out;
}

bool has_cyrillic(std::string_view text) {
  for (const char32_t c : base::utf8_decode(text))
    if (is_cyrillic(c)) return true;
  return false;
}

struct FormulaName {
  std::u32string_view russian;
  std::string_view english;
};
// Keys are upper case and compared with the whole word, so the order of entries does not matter.
// Names with Ё are listed with Е as well, because upper-casing does not merge the two letters.
constexpr std::array<FormulaName, 38> kFormulaNames = {{
    {U"СУММЕСЛИМН", "SUMIFS"},
    {U"СЧЁТЕСЛИМН", "COUNTIFS"},
    {U"СЧЕТЕСЛИМН", "COUNTIFS"},
    {U"СУММПРОИЗВ", "SUMPRODUCT"},
    {U"ОКРУГЛВВЕРХ", "ROUNDUP"},
    {U"ОКРУГЛВНИЗ", "ROUNDDOWN"},
    {U"ЕСЛИОШИБКА", "IFERROR"},
    {U"СЦЕПИТЬ", "CONCATENATE"},
    {U"ПРОСМОТРX", "XLOOKUP"},
    {U"СЖПРОБЕЛЫ", "TRIM"},
    {U"СУММЕСЛИ", "SUMIF"},
    {U"СЧЁТЕСЛИ", "COUNTIF"},
    {U"СЧЕТЕСЛИ", "COUNTIF"},
    {U"СРЗНАЧ", "AVERAGE"},
    {U"ПОИСКПОЗ", "MATCH"},
    {U"ЛЕВСИМВ", "LEFT"},
    {U"ПРАВСИМВ", "RIGHT"},
    {U"ОКРУГЛ", "ROUND"},
    {U"СЕГОДНЯ", "TODAY"},
    {U"ЗНАЧЕН", "VALUE"},
    {U"ИНДЕКС", "INDEX"},
    {U"СЧЁТЗ", "COUNTA"},
    {U"СЧЕТЗ", "COUNTA"},
    {U"ДЛСТР", "LEN"},
    {U"ТДАТА", "NOW"},
    {U"ТЕКСТ", "TEXT"},
    {U"СУММ", "SUM"},
    {U"СЧЁТ", "COUNT"},
    {U"СЧЕТ", "COUNT"},
    {U"ЕСЛИ", "IF"},
    {U"МАКС", "MAX"},
    {U"МИН", "MIN"},
    {U"ВПР", "VLOOKUP"},
    {U"ГПР", "HLOOKUP"},
    {U"ПСТР", "MID"},
    {U"ИЛИ", "OR"},
    {U"И", "AND"},
    {U"НЕ", "NOT"},
}};

// Goes through ICU because ASCII arithmetic cannot upper-case Cyrillic. The root locale keeps the
// result independent of the system language.
std::u32string upper_full(std::u32string_view word) {
  const std::string utf8 = base::utf8_encode(word);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return base::utf8_decode(out);
}

bool alphabetic(char32_t c) {
  return ascii_letter(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool alphanumeric(char32_t c) {
  return alphabetic(c) || u_isdigit(static_cast<UChar32>(c)) || ascii_digit(c);
}

}  // namespace

// Builds the letters from the right in a base 26 without a zero digit, hence n - 1 in both steps.
// For 28, 27 % 26 = 1 gives B, n becomes 27 / 26 = 1, which gives A: AB. Zero gives an empty
// string.
std::string column_letters(std::uint32_t n) {
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return out;
}

std::optional<std::uint32_t> parse_column_letters(std::string_view text) {
  // Three letters bound the value at 18278 (ZZZ), so the arithmetic below cannot overflow. Columns
  // past XFD still pass here; checking them is left to the callers.
  if (text.empty() || text.size() > 3) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!ascii_letter(static_cast<unsigned char>(c))) return std::nullopt;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // A counts as 1, not 0, so that AA differs from A: 1 * 26 + 1 = 27, returned as index 26.
    value = value * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
  }
  return value - 1;
}

std::optional<CellRef> parse_cell_ref(std::string_view input) {
  const std::string text = without_dollars(input);
  std::size_t digit = 0;
  while (digit < text.size() && !ascii_digit(static_cast<unsigned char>(text[digit]))) ++digit;
  if (digit == text.size()) return std::nullopt;
  // When the text starts with a digit this part is empty and the column parser refuses it, so "10"
  // is not an address.
  const auto column = parse_column_letters(std::string_view(text).substr(0, digit));
  if (!column) return std::nullopt;
  std::uint64_t row = 0;
  for (std::size_t i = digit; i < text.size(); ++i) {
    if (!ascii_digit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Tested after each digit, so the 64-bit accumulator cannot wrap on a long number and the
    // later cast to 32 bits keeps the value.
    if (row > 4'294'967'295ULL) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return CellRef{static_cast<std::uint32_t>(row), *column + 1};
}

std::expected<CellRef, base::Failure> parse_cell_address(std::string_view text) {
  const std::string quoted = "Ячейка «" + std::string(text) + "»";
  // Limits apply only to text that parsed: "XFE1" is told about the last column, while "ABCD1"
  // falls through to the hints below.
  if (const auto ref = parse_cell_ref(text)) {
    if (ref->column > kMaxColumns)
      return std::unexpected(quoted + " за пределами листа Excel: последняя колонка — XFD");
    if (ref->row > kMaxRows)
      return std::unexpected(quoted + " за пределами листа Excel: последняя строка — " + std::to_string(kMaxRows));
    return *ref;
  }
  const std::string clean = without_dollars(text);
  std::size_t first_digit = 0;
  while (first_digit < clean.size() && !ascii_digit(static_cast<unsigned char>(clean[first_digit]))) ++first_digit;
  std::string hint;
  // Tested first because a Cyrillic В looks just like a Latin B. The later tests count bytes, and
  // a Cyrillic letter takes two of them, so they would give a misleading hint.
  if (has_cyrillic(clean)) {
    hint = "буква колонки написана кириллицей — нужна латинская (A, B, C…), например B2";
  } else if (first_digit == clean.size()) {
    hint = "нет номера строки — нужен вид B2";
  } else if (first_digit == 0) {
    hint = "нет буквы колонки — нужен вид B2; колонки задаются буквами, A — первая";
  } else if (first_digit >= 4) {
    hint = "колонки идут от A до XFD";
  } else {
    // One to three bytes stand before the first digit here, so the rest decides: "B2:D10" has a
    // non-digit, "B0" has only zeros, and the last hint remains for cases such as "B-2" or a row
    // number beyond 32 bits.
    bool other = false, all_zero = true;
    for (std::size_t i = first_digit; i < clean.size(); ++i) {
      if (!ascii_digit(static_cast<unsigned char>(clean[i])))
        other = true;
      else if (clean[i] != '0')
        all_zero = false;
    }
    if (other)
      hint = "это не одна ячейка — нужен вид B2 (диапазон пишется в range как B2:D10)";
    else if (all_zero)
      hint = "строки нумеруются с 1 (строка 1 — первая)";
    else
      hint = "нужен вид B2 — латинская буква колонки (A…XFD, A — первая) и номер строки от 1";
  }
  return std::unexpected(quoted + " не распознана: " + hint);
}

std::expected<std::uint32_t, base::Failure> parse_column_letter(std::string_view input) {
  const std::string text(base::trim_unicode_space(input));
  if (const auto index = parse_column_letters(text)) {
    // The index is 0-based: XFD is 16383 and passes, XFE is 16384 and is refused.
    if (*index < kMaxColumns) return *index + 1;
    return std::unexpected("Колонка «" + text + "» за пределами листа Excel: последняя — XFD");
  }
  const std::string hint = has_cyrillic(text)
                               ? "буква написана кириллицей — нужна латинская (A, B, C…)"
                               : "нужна латинская буква колонки (A…XFD, A — первая) или диапазон вида A:C";
  return std::unexpected("Колонка «" + text + "» не распознана: " + hint);
}

// Names are replaced before separators are converted: =ОКРУГЛ(1,5;0) first becomes ROUND(1,5;0),
// then ROUND(1.5,0).
std::string localize_formula_names(std::string_view formula) {
  std::string_view body = base::trim_unicode_space(formula);
  while (!body.empty() && body.front() == '=') body.remove_prefix(1);
  const std::u32string chars = base::utf8_decode(base::trim_unicode_space(body));

  bool russian = false;
  bool in_string = false;
  for (const char32_t c : chars) {
    // A doubled quote inside a string flips the flag twice, so the state is right again after it.
    if (c == U'"')
      in_string = !in_string;
    else if (!in_string && is_cyrillic(c))
      russian = true;
  }

  std::u32string named;
  if (!russian) {
    named = chars;
  } else {
    in_string = false;
    for (std::size_t i = 0; i < chars.size();) {
      const char32_t c = chars[i];
      if (c == U'"') {
        in_string = !in_string;
        named.push_back(c);
        ++i;
        continue;
      }
      if (in_string || !alphabetic(c)) {
        named.push_back(c);
        ++i;
        continue;
      }
      // The word takes in digits and underscores too, so a reference such as B2 is copied whole
      // and no function name is matched inside a longer word.
      std::size_t end = i + 1;
      while (end < chars.size() && (alphanumeric(chars[end]) || chars[end] == U'_')) ++end;
      const std::u32string_view word(chars.data() + i, end - i);
      bool replaced = false;
      // Only a word directly followed by a parenthesis can be a function; a Cyrillic range name
      // spelled like one stays unchanged.
      if (end < chars.size() && chars[end] == U'(') {
        const std::u32string upper = upper_full(word);
        for (const auto& name : kFormulaNames) {
          if (name.russian == upper) {
            for (const char e : name.english) named.push_back(static_cast<char32_t>(e));
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) named.append(word);
      i = end;
    }
  }

  // Semicolons between arguments mark Russian notation even with English names, as in SUM(1,5;2),
  // where the comma is then a decimal mark.
  if (!russian) {
    in_string = false;
    for (const char32_t c : named) {
      if (c == U'"')
        in_string = !in_string;
      else if (!in_string && c == U';')
        russian = true;
    }
  }

  std::u32string out;
  out.reserve(named.size());
  in_string = false;
  int depth = 0;
  for (std::size_t i = 0; i < named.size(); ++i) {
    const char32_t c = named[i];
    if (c == U'"') {
      in_string = !in_string;
      out.push_back(c);
      continue;
    }
    if (in_string) {
      out.push_back(c);
      continue;
    }
    if (c == U'(') ++depth;
    if (c == U')') --depth;
    // A comma between two digits becomes a decimal point if the formula is Russian or the comma
    // stands outside parentheses: 1,5*A1 gives 1.5*A1. In ROUND(2,1) neither holds, so the comma
    // stays an argument separator.
    if (c == U';' && russian) {
      out.push_back(U',');
    } else if (c == U',' && i > 0 && i + 1 < named.size() && ascii_digit(named[i - 1]) && ascii_digit(named[i + 1]) &&
               (russian || depth == 0)) {
      out.push_back(U'.');
    } else {
      out.push_back(c);
    }
  }
  return base::utf8_encode(out);
}

bool has_control_character(std::string_view text, bool any_control) {
  return first_control_character(text, any_control).has_value();
}

std::optional<std::string> first_control_character(std::string_view text, bool any_control) {
  for (const char ch : text) {
    // As unsigned values, the bytes of multi-byte UTF-8 characters are 0x80 or higher. Where char
    // is signed they would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && (any_control || (c != '\t' && c != '\n' && c != '\r'))) {
      char name[8];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace nivora::tools::sheets
