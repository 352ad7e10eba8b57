// Unicode white space, ASCII case, the upper case of the alphabets in use, and the Unicode lower case through ICU.
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace nivora::base {

// Trims and splits text at Unicode white space, folds case for ASCII letters and for whole UTF-8
// texts, and decodes URL escapes. UTF-8 is read through the decoder of base/utf8, which takes an
// ill-formed byte as U+FFFD of length 1, so a scan moves on past it. Upper case comes from the
// ranges written out here; lower case tries lower_simple_text first, and lower_text turns to ICU's
// whole-text conversion only when that gives nothing. The functions share no state, and
// trim_unicode_space returns a view into the caller's text, which must outlive it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = utf8_char_at(text, begin);
    if (!is_unicode_space(c.value)) break;
    begin += c.length;
  }
  // The end is read backwards, so that a long text is not walked through to find its last character.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8Char c = utf8_char_at(text, start);
    // The character found must end exactly at `end`. In "a \x80" the step back from the stray byte
    // lands on the space, which is one byte long and not two, so the trimming stops and the stray
    // byte stays.
    if (start + c.length != end || !is_unicode_space(c.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (is_unicode_space(c.value)) {
      // Nothing is pushed when a space follows another space or opens the text. The pieces are cut
      // from the raw bytes, so lossy_utf8 makes each one well-formed.
      if (i > start) pieces.push_back(lossy_utf8(text.substr(start, i - start)));
      start = i + c.length;
    }
    i += c.length;
  }
  if (start < text.size()) pieces.push_back(lossy_utf8(text.substr(start)));
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The result is a string because one character can become two. The ranges are tried in order, and
// a character that none of them takes comes back unchanged.
std::u32string upper_char(char32_t c) {
  if (c >= U'a' && c <= U'z') return {static_cast<char32_t>(c - 0x20)};
  if (c == 0xDF) return U"SS";
  if (c == 0xB5) return {0x39C};
  // U+00F7 is the division sign in the middle of the letters and has no capital.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return {static_cast<char32_t>(c - 0x20)};
  if (c == 0xFF) return {0x178};
  // Latin Extended-A: pairs with the capital on the even (or odd) code point.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return {(c & 1) ? c - 1 : c};
  // In these two ranges the capitals are the odd code points: U+013A gives U+0139, and U+0139
  // stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return {(c & 1) ? c : c - 1};
  if (c == 0x17F) return {U'S'};
  // Greek.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return {static_cast<char32_t>(c - 0x20)};
  // The final sigma shares its capital with U+03C3; the distance of 0x20 used for its neighbours
  // would give U+03A2, which is no letter.
  if (c == 0x3C2) return {0x3A3};
  if (c == 0x3AC) return {0x386};
  if (c >= 0x3AD && c <= 0x3AF) return {static_cast<char32_t>(c - 0x25)};
  if (c == 0x3CC) return {0x38C};
  if (c == 0x3CD || c == 0x3CE) return {static_cast<char32_t>(c - 0x3F)};
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return {static_cast<char32_t>(c - 0x20)};
  if (c >= 0x450 && c <= 0x45F) return {static_cast<char32_t>(c - 0x50)};
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return {(c & 1) ? c - 1 : c};
  }
  // Here the pairs start on an odd code point, unlike the ranges above: U+04C2 gives U+04C1.
  if (c >= 0x4C1 && c <= 0x4CE) return {(c & 1) ? c : c - 1};
  if (c == 0x4CF) return {0x4C0};
  // Armenian.
  if (c >= 0x561 && c <= 0x586) return {static_cast<char32_t>(c - 0x30)};
  return {c};
}

std::string upper_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : utf8_decode(text)) {
    for (const char32_t u : upper_char(c)) utf8_append(out, u);
  }
  return out;
}

std::string upper_first(std::string_view text) {
  // The whole text is decoded and encoded again, so ill-formed bytes after the first character
  // become U+FFFD too.
  const std::u32string chars = utf8_decode(text);
  if (chars.empty()) return std::string(text);
  std::string out;
  for (const char32_t u : upper_char(chars.front())) utf8_append(out, u);
  out += utf8_encode(std::u32string_view(chars).substr(1));
  return out;
}

namespace {

// The lower case of a character of U+0400..U+047F, most of a Russian text.
char32_t lower_cyrillic(char32_t c) {
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // Reached only for U+0400..U+040F, since the caller passes nothing below U+0400: U+0401 gives
  // U+0451.
  if (c <= 0x40F) return c + 0x50;
  if (c >= 0x460) return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));  // stays in U+0460..U+047F
  return c;
}

}  // namespace

char32_t lower_char(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
  if (c >= 0x400 && c <= 0x47F) return lower_cyrillic(c);
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::optional<std::string> lower_simple_text(std::string_view text) {
  // For every character but two, the full lower case is the simple one (u_tolower), one character at
  // a time.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::size_t n = text.size();
  // The eight spare bytes let a whole word be stored near the end. A lower case can also be longer
  // than its capital (U+023A takes two bytes, its lower case U+2C65 three), which is why the loop
  // checks the room again.
  std::string out(n + 8, '\0');
  std::size_t at = 0;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    // Room for the longest step below: eight ASCII bytes, or one character of up to four.
    if (at + 8 > out.size()) out.resize(out.size() * 2 + 8);
    if (i + 8 <= n) {
      // Eight ASCII bytes at once, capitals lowered in the word: a byte gets 0x20 added exactly
      // when it lies in 'A'..'Z'.
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      // With every byte below 0x80 the two additions below cannot carry into the next byte: the
      // largest sum is 0x7F + 0x3F = 0xBE.
      if ((word & kHighBits) == 0) {
        // Sets a byte's high bit from 'A' on: 0x41 + 0x3F = 0x80, while '@' only reaches 0x7F. The
        // next line does the same for bytes past 'Z': 0x5A + 0x25 = 0x7F, and '[' reaches 0x80.
        const std::uint64_t at_least_a = word + (0x80 - 'A') * kOnes;
        const std::uint64_t above_z = word + (0x7F - 'Z') * kOnes;
        // The high bit left on a capital moves down to 0x20, the bit that tells 'a' (0x61) from
        // 'A' (0x41). Capitals have it clear, so the OR adds it.
        word |= ((at_least_a & ~above_z) & kHighBits) >> 2;
        std::memcpy(out.data() + at, &word, sizeof word);
        i += 8;
        at += 8;
        continue;
      }
    }
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out[at++] = ascii_lower(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b == 0xD0 || b == 0xD1) {
      // Cyrillic U+0400..U+047F, most of a Russian text.
      if (i + 1 >= n || (byte(i + 1) & 0xC0) != 0x80) return std::nullopt;
      // The bytes D0 A0 give 0x400 | 0x20 = U+0420; its lower case U+0440 is written as D1 80, so
      // the lead byte can change as well.
      const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (byte(i + 1) & 0x3F);
      at += utf8_write(out.data() + at, lower_cyrillic(c));
      i += 2;
      continue;
    }
    const Utf8Char c = utf8_char_at(text, i);
    // ASCII was handled above, so a length of 1 here can only be the decoder's mark for a bad
    // byte.
    if (c.length == 1) return std::nullopt;  // ill-formed
    if (c.value == 0x130 || c.value == 0x3A3) return std::nullopt;
    at += utf8_write(out.data() + at, lower_char(c.value));
    i += c.length;
  }
  out.resize(at);
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // The digits are skipped and the decoded byte is not looked at again: "%2541" becomes
        // "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string lower_text(std::string_view text) {
  if (auto simple = lower_simple_text(text)) return std::move(*simple);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
  // Turkish system.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace nivora::base
