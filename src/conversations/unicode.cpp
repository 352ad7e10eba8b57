// Unicode helpers through the C library's UTF-8 character classes (full Unicode tables).
#include "src/conversations/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace nivora::conversations {
namespace {

locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made != static_cast<locale_t>(nullptr) ? made
                                                  : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

}  // namespace

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    }
    bool good = length > 0 && i + length <= text.size();
    for (int k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    if (good && ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
                 (length == 4 && (value < 0x10000 || value > 0x10FFFF)))) {
      good = false;
    }
    if (!good) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(value);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_letter_or_digit(char32_t c) {
  return iswalnum_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

bool is_unicode_space(char32_t c) {
  // The C library leaves out the no-break spaces and U+0085, which Unicode counts as white space.
  if (c == 0x85 || c == 0xA0 || c == 0x2007 || c == 0x202F) return true;
  return iswspace_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

std::string trim_unicode(std::string_view text) {
  const std::u32string wide = utf8_to_u32(text);
  std::size_t first = 0;
  std::size_t last = wide.size();
  while (first < last && is_unicode_space(wide[first])) ++first;
  while (last > first && is_unicode_space(wide[last - 1])) --last;
  return u32_to_utf8(std::u32string_view(wide).substr(first, last - first));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string current;
  for (const char32_t c : utf8_to_u32(text)) {
    if (is_unicode_space(c)) {
      if (!current.empty()) pieces.push_back(u32_to_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(u32_to_utf8(current));
  return pieces;
}

std::string lower_case(std::string_view text) {
  std::u32string wide = utf8_to_u32(text);
  for (char32_t& c : wide) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
  return u32_to_utf8(wide);
}

}  // namespace nivora::conversations
