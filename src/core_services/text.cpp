// UTF-8 validation, Unicode white-space trimming and cutting by characters.
#include "src/core_services/text.hpp"

#include <cstdint>

namespace nivora::core_services {

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is not one (overlongs and surrogates count as faults).
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Tests the k-th byte after the lead. A sequence cut off by the end of the text fails here
  // instead of reading past it.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
  // none of them is accepted as a lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate (U+D800 to U+DFFF).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // These bounds keep four-byte forms within U+10000 (F0 90 80 80) and U+10FFFF (F4 8F BF BF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Needs a non-zero `length` from `sequence_length`. For E2 82 AC the value grows from 0x2 to 0x82
// to 0x20AC.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (length == 1) return b0;
  std::uint32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The White_Space property of Unicode.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequence_length(bytes, i);
    // The index is the byte offset where the bad sequence starts: "ab" followed by a truncated E2
    // 82 reports index 2.
    if (length == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    i += length;
  }
  return std::nullopt;
}

// One forward pass: `begin` is fixed at the first non-space and `end` moves past each later one,
// so inner spaces survive. " a b " gives begin 1, end 4 and "a b"; blank text gives an empty
// string.
std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequence_length(text, i);
    if (length == 0) length = 1;  // callers pass valid text; a stray byte counts as a non-space
    // A stray byte must not reach `decode`, where a lone 0x85 or 0xA0 would pass for a space.
    if (length == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      if (!seen) begin = i;
      seen = true;
      end = i + 1;
    } else if (!is_unicode_space(decode(text, i, length))) {
      if (!seen) begin = i;
      seen = true;
      end = i + length;
    }
    i += length;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Cuts only between sequences, so a character is never split: "éa" with limit 1 keeps the two
// bytes of "é". Shorter text comes back whole.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) {
    const std::size_t length = sequence_length(text, i);
    // A malformed byte counts as one character and still advances, so the loop ends on any input.
    i += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace nivora::core_services
