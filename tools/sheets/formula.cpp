// A small A1 formula tokenizer: strings, sheet prefixes, cell, area, column and row references, function names.
#include "tools/sheets/formula.hpp"

#include "tools/sheets/address.hpp"

namespace nivora::tools::sheets {
namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool word_char(char c) {
  return letter(c) || digit(c) || c == '_' || c == '.' || c == '\\' || c == '?' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One bound written as $A$1, A, $3 …; `text` must be the whole bound.
std::optional<RefBound> parse_bound(std::string_view text) {
  RefBound b;
  std::size_t i = 0;
  bool col_fixed = false;
  if (i < text.size() && text[i] == '$') {
    col_fixed = true;
    ++i;
  }
  const std::size_t letters_start = i;
  while (i < text.size() && letter(text[i])) ++i;
  const std::string_view letters = text.substr(letters_start, i - letters_start);
  bool row_fixed = false;
  if (i < text.size() && text[i] == '$') {
    row_fixed = true;
    ++i;
  }
  const std::size_t digits_start = i;
  while (i < text.size() && digit(text[i])) ++i;
  const std::string_view digits = text.substr(digits_start, i - digits_start);
  if (i != text.size() || (letters.empty() && digits.empty())) return std::nullopt;
  if (!letters.empty()) {
    const auto col = parse_column_letters(letters);
    if (!col || *col >= kMaxColumns) return std::nullopt;
    b.col = *col + 1;
    b.col_fixed = col_fixed;
  } else if (col_fixed && !digits.empty()) {
    row_fixed = true;  // "$3": the dollar belongs to the row
  }
  if (!digits.empty()) {
    if (digits.size() > 7) return std::nullopt;
    std::uint32_t row = 0;
    for (const char c : digits) row = row * 10 + static_cast<std::uint32_t>(c - '0');
    if (row == 0 || row > kMaxRows) return std::nullopt;
    b.row = row;
    b.row_fixed = row_fixed;
  } else if (row_fixed) {
    return std::nullopt;  // "A$"
  }
  return b;
}

std::size_t bound_end(std::string_view s, std::size_t i) {
  while (i < s.size() && (letter(s[i]) || digit(s[i]) || s[i] == '$')) ++i;
  return i;
}

// A reference body (no sheet part) at s[i]; its end is returned through `end`.
std::optional<FormulaRef> parse_body(std::string_view s, std::size_t i, std::size_t& end) {
  const std::size_t e1 = bound_end(s, i);
  if (e1 == i) return std::nullopt;
  // The bound must not run on into a longer word (A1B, A1.5, LOG10 handled by the caller's word check).
  if (e1 < s.size() && word_char(s[e1]) && s[e1] != '$') return std::nullopt;
  auto first = parse_bound(s.substr(i, e1 - i));
  if (!first) return std::nullopt;
  FormulaRef ref;
  ref.first = *first;
  const bool cell = first->row && first->col;
  if (e1 < s.size() && s[e1] == ':') {
    const std::size_t e2 = bound_end(s, e1 + 1);
    if (e2 > e1 + 1 && !(e2 < s.size() && word_char(s[e2]) && s[e2] != '$')) {
      auto second = parse_bound(s.substr(e1 + 1, e2 - e1 - 1));
      if (second && second->row.has_value() == first->row.has_value() &&
          second->col.has_value() == first->col.has_value()) {
        ref.last = *second;
        end = e2;
        return ref;
      }
    }
  }
  if (!cell) return std::nullopt;
  end = e1;
  return ref;
}

void append_bound(std::string& out, const RefBound& b) {
  if (b.col) {
    if (b.col_fixed) out += '$';
    out += column_letters(*b.col);
  }
  if (b.row) {
    if (b.row_fixed) out += '$';
    out += std::to_string(*b.row);
  }
}

bool same_bound(const RefBound& a, const RefBound& b) {
  return a.row == b.row && a.col == b.col && a.row_fixed == b.row_fixed && a.col_fixed == b.col_fixed;
}

bool same_ref(const FormulaRef& a, const FormulaRef& b) {
  if (a.sheet != b.sheet || a.last_sheet != b.last_sheet || a.invalid != b.invalid) return false;
  if (!same_bound(a.first, b.first) || a.last.has_value() != b.last.has_value()) return false;
  return !a.last || same_bound(*a.last, *b.last);
}

std::string sheet_prefix(const FormulaRef& ref) {
  if (!ref.sheet) return {};
  std::string names = *ref.sheet;
  if (ref.last_sheet) names += ":" + *ref.last_sheet;
  if (ref.last_sheet) {
    const std::string quoted_a = quote_sheet_name(*ref.sheet);
    const std::string quoted_b = quote_sheet_name(*ref.last_sheet);
    if (quoted_a.front() == '\'' || quoted_b.front() == '\'') {
      std::string q = "'";
      for (const char c : names) {
        q += c;
        if (c == '\'') q += '\'';
      }
      return q + "'!";
    }
    return names + "!";
  }
  return quote_sheet_name(names) + "!";
}

// A sheet part at s[i]: 'quoted'! or plain! (3D forms included). Sets `end` past the "!".
bool parse_sheet_part(std::string_view s, std::size_t i, std::size_t& end, FormulaRef& ref) {
  std::string names;
  std::size_t j = i;
  if (j < s.size() && s[j] == '\'') {
    ++j;
    while (true) {
      if (j >= s.size()) return false;
      if (s[j] == '\'') {
        if (j + 1 < s.size() && s[j + 1] == '\'') {
          names += '\'';
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      names += s[j++];
    }
  } else {
    const std::size_t start = j;
    while (j < s.size() && (word_char(s[j]) || s[j] == ':') && s[j] != '$') ++j;
    names.assign(s.substr(start, j - start));
  }
  if (names.empty() || j >= s.size() || s[j] != '!') return false;
  const auto colon = names.find(':');
  if (colon != std::string::npos) {
    ref.sheet = names.substr(0, colon);
    ref.last_sheet = names.substr(colon + 1);
  } else {
    ref.sheet = names;
  }
  end = j + 1;
  return true;
}

}  // namespace

std::string quote_sheet_name(std::string_view name) {
  bool plain = !name.empty() && !digit(name.front()) && name.front() != '.';
  for (const char c : name)
    if (!(letter(c) || digit(c) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80)) plain = false;
  // A name that reads as a cell (A1), or as an R1C1 reference, must be quoted.
  if (plain) {
    std::size_t end = 0;
    if (parse_body(name, 0, end) && end == name.size()) plain = false;
    if (!name.empty() && (name.front() == 'R' || name.front() == 'r' || name.front() == 'C' || name.front() == 'c')) {
      bool rc = true;
      for (const char c : name)
        if (!(digit(c) || c == 'R' || c == 'r' || c == 'C' || c == 'c')) rc = false;
      if (rc) plain = false;
    }
  }
  if (plain) return std::string(name);
  std::string out = "'";
  for (const char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string format_ref(const FormulaRef& ref) {
  std::string out = sheet_prefix(ref);
  if (ref.invalid) return out + "#REF!";
  append_bound(out, ref.first);
  if (ref.last) {
    out += ':';
    append_bound(out, *ref.last);
  }
  return out;
}

std::optional<FormulaRef> parse_reference(std::string_view text) {
  FormulaRef ref;
  std::size_t i = 0;
  std::size_t after_sheet = 0;
  if (parse_sheet_part(text, 0, after_sheet, ref)) i = after_sheet;
  std::size_t end = 0;
  auto body = parse_body(text, i, end);
  if (!body || end != text.size()) return std::nullopt;
  body->sheet = ref.sheet;
  body->last_sheet = ref.last_sheet;
  return body;
}

std::string rewrite_formula_refs(std::string_view s, const RefRewriter& rewrite) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == '"') {
          if (j + 1 < s.size() && s[j + 1] == '"') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '#') {
      std::size_t j = i + 1;
      while (j < s.size() && (letter(s[j]) || digit(s[j]) || s[j] == '/' || s[j] == '_')) ++j;
      if (j < s.size() && (s[j] == '!' || s[j] == '?')) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '[') {
      // An external workbook index ([1]Sheet!A1) or a structured reference (Table[Column]).
      int depth = 0;
      std::size_t j = i;
      for (; j < s.size(); ++j) {
        if (s[j] == '[')
          ++depth;
        else if (s[j] == ']' && --depth == 0)
          break;
      }
      j = std::min(j + 1, s.size());
      const std::string_view inside = s.substr(i + 1, j >= i + 2 ? j - i - 2 : 0);
      bool index = !inside.empty();
      for (const char d : inside) index = index && digit(d);
      out.append(s.substr(i, j - i));
      i = j;
      if (index) {
        // Copy the sheet part and the reference that follow unchanged: they point into another workbook.
        FormulaRef ext;
        std::size_t after = 0;
        if (parse_sheet_part(s, i, after, ext)) {
          std::size_t end = 0;
          if (parse_body(s, after, end)) after = end;
          out.append(s.substr(i, after - i));
          i = after;
        }
      }
      continue;
    }
    const bool starts_word = c == '\'' || word_char(c);
    if (!starts_word) {
      out += c;
      ++i;
      continue;
    }
    // A sheet-qualified reference or name.
    FormulaRef ref;
    std::size_t after_sheet = 0;
    if (parse_sheet_part(s, i, after_sheet, ref)) {
      std::size_t end = 0;
      if (auto body = parse_body(s, after_sheet, end)) {
        body->sheet = ref.sheet;
        body->last_sheet = ref.last_sheet;
        const FormulaRef before = *body;
        rewrite(*body);
        out += same_ref(before, *body) ? std::string(s.substr(i, end - i)) : format_ref(*body);
        i = end;
        continue;
      }
      // Sheet!Name or Sheet!#REF!: only the sheet part can change.
      FormulaRef named = ref;
      named.invalid = false;
      FormulaRef probe = named;
      probe.first = RefBound{};
      const FormulaRef before = probe;
      rewrite(probe);
      if (probe.sheet != before.sheet || probe.last_sheet != before.last_sheet) {
        FormulaRef renamed = probe;
        out += sheet_prefix(renamed);
      } else {
        out.append(s.substr(i, after_sheet - i));
      }
      i = after_sheet;
      continue;
    }
    if (c == '\'') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && word_char(s[j])) ++j;
    if (j < s.size() && s[j] == '(') {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t end = 0;
    if (auto body = parse_body(s, i, end)) {
      const FormulaRef before = *body;
      rewrite(*body);
      out += same_ref(before, *body) ? std::string(s.substr(i, end - i)) : format_ref(*body);
      i = end;
      continue;
    }
    out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string shift_formula(std::string_view formula, std::int64_t row_offset, std::int64_t col_offset) {
  auto shift = [&](RefBound& b, bool& bad) {
    if (b.row && !b.row_fixed) {
      const std::int64_t r = static_cast<std::int64_t>(*b.row) + row_offset;
      if (r < 1 || r > kMaxRows)
        bad = true;
      else
        b.row = static_cast<std::uint32_t>(r);
    }
    if (b.col && !b.col_fixed) {
      const std::int64_t c = static_cast<std::int64_t>(*b.col) + col_offset;
      if (c < 1 || c > kMaxColumns)
        bad = true;
      else
        b.col = static_cast<std::uint32_t>(c);
    }
  };
  return rewrite_formula_refs(formula, [&](FormulaRef& ref) {
    if (ref.external || (!ref.first.row && !ref.first.col)) return;
    bool bad = false;
    shift(ref.first, bad);
    if (ref.last) shift(*ref.last, bad);
    if (bad) ref.invalid = true;
  });
}

}  // namespace nivora::tools::sheets
