// UTF-8 checking, counting, decoding and encoding.
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace nivora::base {
namespace {

// Inlined into the loops below: a call per character would cost more than the decoding.
[[gnu::always_inline]] inline Utf8Char decode(const unsigned char* bytes, std::size_t size, std::size_t at) {
  // `at` must be below `size`, as this byte is read unchecked; the bytes after it are checked by
  // continuation().
  const unsigned char lead = bytes[at];
  // A fault costs one byte only, so the byte after it is read afresh: in D0 41 the D0 is bad and
  // the "A" survives.
  constexpr Utf8Char kBad{U'\uFFFD', 1};
  auto continuation = [&](std::size_t k) { return at + k < size && (bytes[at + k] & 0xC0) == 0x80; };
  auto tail = [&](std::size_t k) { return static_cast<char32_t>(bytes[at + k] & 0x3F); };
  if (lead < 0x80) return {lead, 1};
  // C0 and C1 are left out because they could only spell values below 0x80, which have a one-byte
  // form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!continuation(1)) return kBad;
    return {(static_cast<char32_t>(lead & 0x1F) << 6) | tail(1), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return kBad;
    // The second byte settles the range: E0 9F could reach no further than U+07FF, which fits in
    // two bytes, and ED A0 would start at U+D800, the first surrogate.
    const unsigned char second = bytes[at + 1];
    // No overlong three-byte forms, no surrogates.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return kBad;
    return {(static_cast<char32_t>(lead & 0x0F) << 12) | (tail(1) << 6) | tail(2), 3};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return kBad;
    // F0 8F would end at U+FFFF, which fits in three bytes, and F4 90 would start at U+110000.
    const unsigned char second = bytes[at + 1];
    // No overlong four-byte forms, nothing above U+10FFFF.
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return kBad;
    return {(static_cast<char32_t>(lead & 0x07) << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3), 4};
  }
  return kBad;  // a continuation byte, an overlong two-byte lead, or a lead past U+10FFFF
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  return utf8_length(text).has_value();
}

std::optional<std::size_t> utf8_length(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t count = 0, i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time: most of a text is ASCII.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      // A word with any byte from 0x80 up is left to the decoder, which takes one character; the
      // outer loop then tries whole words again from there.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
      count += 8;
    }
    // The word loop may have used up the text, and decode must not be called at its end.
    if (i >= size) break;
    const std::size_t length = decode(bytes, size, i).length;
    // ASCII and a bad byte both have length 1, and only the byte itself tells them apart. A U+FFFD
    // really present in the text has length 3 and passes.
    if (length == 1 && bytes[i] >= 0x80) return std::nullopt;
    i += length;
    ++count;
  }
  return count;
}

Utf8Char utf8_char_at(std::string_view text, std::size_t at) {
  return decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), at);
}

std::optional<std::string> utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode(bytes, text.size(), i);
    // The index counts bytes, not characters. The length in the message is fixed at 1, since
    // decode gives up one byte at a time.
    if (c.length == 1 && bytes[i] >= 0x80) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    i += c.length;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows from one to three, so the spare room covers four of them before the
  // string has to grow.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (c.length == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

// Every byte that is no continuation byte starts a character; counted so that the compiler makes
// vector code of it.
__attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic"))) std::size_t
utf8_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them alone.
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::size_t utf8_offset(std::string_view text, std::size_t index) {
  // Whole blocks are counted at vector speed, the last one byte by byte.
  constexpr std::size_t kBlock = 256;
  std::size_t seen = 0, i = 0;
  while (i + kBlock <= text.size()) {
    const std::size_t in_block = utf8_count(text.substr(i, kBlock));
    // A block is skipped even when the count comes to exactly `index`, because characters are
    // numbered from 0: after 256 ASCII bytes, character 256 starts in the next block. A character
    // cut by a block's edge is counted once, by its first byte.
    if (seen + in_block > index) break;
    seen += in_block;
    i += kBlock;
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == index) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  return text.substr(0, utf8_offset(text, limit));
}

std::string_view utf8_fit(std::string_view text, std::size_t max_bytes) {
  // Past this line max_bytes is below the size, so text[cut] can be read.
  if (max_bytes >= text.size()) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // For D0 94 D0 B0 and a limit of 3, the byte at 3 is a continuation byte, so the cut moves back
  // to 2 and one whole character is kept.
  return text.substr(0, cut);
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // Each character takes at least one byte, so this is enough for any text.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode(bytes, text.size(), i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

// `out` needs room for four bytes, and `c` is not checked to be a scalar value.
std::size_t utf8_write(char* out, char32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  // U+20AC gives E2 82 AC: the top 4 bits, then twice 6 bits.
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void utf8_append(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, utf8_write(bytes, c));
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  // A lower bound, exact for ASCII; other characters make the string grow.
  out.reserve(text.size());
  for (const char32_t c : text) utf8_append(out, c);
  return out;
}

}  // namespace nivora::base
