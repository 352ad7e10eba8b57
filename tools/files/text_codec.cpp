// Text decoding through iconv and lower case through ICU.
#include "tools/files/text_codec.hpp"

#include <iconv.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ru-office/text.hpp"
#include "tools/args.hpp"
#include "tools/text.hpp"

namespace nivora::tools::files {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_codepage(std::string_view bytes, const char* charset) {
  if (bytes.starts_with(kUtf8Bom)) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    charset = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    charset = "UTF-16BE";
  }
  const bool wide = std::string_view(charset).starts_with("UTF-16");
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 2 + 4);
  char buffer[16384];
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a cut-off sequence at the end): one unit becomes U+FFFD.
    out.append(kReplacement);
    const std::size_t skip = wide ? std::min<std::size_t>(2, in_left) : 1;
    in_ptr += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

DecodedText decode_text(std::string_view bytes) {
  std::string_view rest = bytes;
  if (rest.starts_with(kUtf8Bom)) rest.remove_prefix(3);
  if (is_valid_utf8(rest)) return {std::string(rest), "utf-8"};
  return {decode_codepage(rest, "CP1251"), "windows-1251"};
}

DecodedText decode_owned_text(std::string&& bytes) {
  // UTF-8 without a byte-order mark, nearly every text file, keeps its buffer.
  if (!std::string_view(bytes).starts_with(kUtf8Bom) && is_valid_utf8(bytes)) return {std::move(bytes), "utf-8"};
  return decode_text(std::string_view(bytes));
}

namespace {

void put_utf8(std::string& out, std::size_t& at, char32_t c) {
  if (at + 4 > out.size()) out.resize(out.size() * 2 + 4);
  if (c < 0x80) {
    out[at++] = static_cast<char>(c);
  } else if (c < 0x800) {
    out[at++] = static_cast<char>(0xC0 | (c >> 6));
    out[at++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[at++] = static_cast<char>(0xE0 | (c >> 12));
    out[at++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[at++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out[at++] = static_cast<char>(0xF0 | (c >> 18));
    out[at++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[at++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[at++] = static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The lower case of a character of U+0400..U+047F, most of a Russian text.
char32_t lower_cyrillic(char32_t c) {
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c <= 0x40F) return c + 0x50;
  if (c >= 0x460) return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));  // stays in U+0460..U+047F
  return c;
}

// The lower case lower_common gives a character: the simple one.
char32_t lower_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0x400 && c <= 0x47F) return lower_cyrillic(c);
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// The character at byte `i` of a valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  len = std::min(len, text.size() - i);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {c, len};
}

}  // namespace

// The full Unicode lower case of a valid UTF-8 text, one character at a time: for every character
// but two, the full lower case is the simple one (u_tolower). Nothing for those two (U+0130, which
// becomes two characters, and U+03A3, whose lower case depends on its place in a word) and for a
// broken sequence: ICU handles the whole text then.
std::optional<std::string> lower_common(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::size_t n = text.size();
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
      if ((word & kHighBits) == 0) {
        const std::uint64_t at_least_a = word + (0x80 - 'A') * kOnes;
        const std::uint64_t above_z = word + (0x7F - 'Z') * kOnes;
        word |= ((at_least_a & ~above_z) & kHighBits) >> 2;
        std::memcpy(out.data() + at, &word, sizeof word);
        i += 8;
        at += 8;
        continue;
      }
    }
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out[at++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    if (b == 0xD0 || b == 0xD1) {
      // Cyrillic U+0400..U+047F, most of a Russian text.
      if (i + 1 >= n || (byte(i + 1) & 0xC0) != 0x80) return std::nullopt;
      const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (byte(i + 1) & 0x3F);
      const char32_t lower = lower_cyrillic(c);
      out[at++] = static_cast<char>(0xC0 | (lower >> 6));
      out[at++] = static_cast<char>(0x80 | (lower & 0x3F));
      i += 2;
      continue;
    }
    std::size_t len = 0;
    char32_t c = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    if (c == 0x130 || c == 0x3A3) return std::nullopt;
    put_utf8(out, at, lower_char(c));
    i += len;
  }
  out.resize(at);
  return out;
}

std::string lower_text(std::string_view text) {
  if (auto common = lower_common(text)) return std::move(*common);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool lowers_char_by_char(std::string_view text) {
  // One pass: the UTF-8 checks of is_valid_utf8, and neither U+0130 (C4 B0) nor U+03A3 (CE A3), the two
  // characters lower_common leaves to ICU. Runs of ASCII go sixteen bytes at a step, runs of two-byte
  // characters (a Russian text) in a loop of their own.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto continuation = [&](std::size_t at) { return at < n && (bytes[at] & 0xC0) == 0x80; };
  while (i < n) {
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, bytes + i, sizeof a);
      std::memcpy(&b, bytes + i + 8, sizeof b);
      if (((a | b) & 0x8080808080808080ull) != 0) break;
      i += 16;
    }
    while (i + 1 < n && bytes[i] >= 0xC2 && bytes[i] <= 0xDF && (bytes[i + 1] & 0xC0) == 0x80) {
      if ((bytes[i] == 0xC4 && bytes[i + 1] == 0xB0) || (bytes[i] == 0xCE && bytes[i + 1] == 0xA3)) return false;
      i += 2;
    }
    if (i >= n) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      i += 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      const unsigned char second = bytes[i + 1];
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return false;
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      const unsigned char second = bytes[i + 1];
      if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return false;
      i += 4;
    } else {
      return false;  // a continuation byte, a cut-off or overlong two-byte form, or a lead past U+10FFFF
    }
  }
  return true;
}

CaselessNeedle::CaselessNeedle(std::string_view low_needle) : text_(low_needle), chars_(to_u32(low_needle)) {
  if (chars_.empty()) return;
  // Every character whose lower case is the needle's first: ICU's case closure holds them all (and some
  // more, related only through case folding, which the lower case check drops).
  const auto first = static_cast<UChar32>(chars_.front());
  icu::UnicodeSet related(first, first);
  related.closeOver(USET_CASE_INSENSITIVE);
  for (int32_t r = 0; r < related.getRangeCount(); ++r) {
    for (UChar32 c = related.getRangeStart(r); c <= related.getRangeEnd(r); ++c) {
      if (lower_char(static_cast<char32_t>(c)) != chars_.front()) continue;
      std::string utf8;
      ru::utf8_append(utf8, static_cast<char32_t>(c));
      if (std::find(anchors_.begin(), anchors_.end(), utf8.back()) == anchors_.end()) anchors_.push_back(utf8.back());
      firsts_.push_back(std::move(utf8));
    }
  }
}

std::optional<std::size_t> CaselessNeedle::match_ending_at(std::string_view text, std::size_t end) const {
  // The form of the first character that ends at byte `end`; it starts with a lead byte, so a valid text
  // has a character starting there.
  for (const auto& form : firsts_) {
    if (form.back() != text[end] || form.size() > end + 1) continue;
    const std::size_t start = end + 1 - form.size();
    if (text.compare(start, form.size(), form) != 0) continue;
    bool all = true;
    std::size_t i = start + form.size();
    for (std::size_t k = 1; all && k < chars_.size(); ++k) {
      if (i >= text.size()) return std::nullopt;
      const auto [c, len] = char_at(text, i);
      all = lower_char(c) == chars_[k];
      i += len;
    }
    if (all) return start;
  }
  return std::nullopt;
}

std::optional<std::size_t> CaselessNeedle::find_in(std::string_view text) const {
  if (chars_.empty()) return 0;
  // Candidates are the places of the last byte of a form of the needle's first character, found by memchr:
  // in a Cyrillic text the lead bytes D0 and D1 are every other byte, the last ones much rarer. The next
  // place of each anchor byte is kept; the nearest is the next candidate.
  const char* data = text.data();
  const std::size_t n = text.size();
  std::vector<std::size_t> next(anchors_.size());
  auto seek = [&](std::size_t k, std::size_t from) {
    const void* at = from < n ? std::memchr(data + from, anchors_[k], n - from) : nullptr;
    next[k] = at == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(at) - data);
  };
  for (std::size_t k = 0; k < anchors_.size(); ++k) seek(k, 0);
  while (true) {
    // Characters do not overlap: the first to end is the first to start.
    const std::size_t end = anchors_.empty() ? n : *std::min_element(next.begin(), next.end());
    if (end >= n) return std::nullopt;
    if (const auto start = match_ending_at(text, end)) return start;
    for (std::size_t k = 0; k < anchors_.size(); ++k) {
      if (next[k] == end) seek(k, end + 1);
    }
  }
}

FoldedText decode_and_lower(std::string&& bytes) {
  if (!std::string_view(bytes).starts_with(kUtf8Bom)) {
    // One pass for a UTF-8 text: lower_common checks the bytes as is_valid_utf8 does.
    if (auto low = lower_common(bytes)) return {std::move(bytes), std::move(*low)};
  }
  auto decoded = decode_owned_text(std::move(bytes));
  std::string low = lower_text(decoded.text);
  return {std::move(decoded.text), std::move(low)};
}

std::u32string to_u32(std::string_view utf8) {
  const std::string clean = is_valid_utf8(utf8) ? std::string(utf8) : lossy_utf8(utf8);
  std::u32string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    const auto b = static_cast<unsigned char>(clean[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F;
      len = 3;
    } else {
      c = b & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) ru::utf8_append(out, c);
  return out;
}

std::u32string lower_each_char(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
      continue;
    }
    icu::UnicodeString u(static_cast<UChar32>(c));
    u.toLower(icu::Locale::getRoot());
    for (int32_t i = 0; i < u.length();) {
      const UChar32 lc = u.char32At(i);
      out.push_back(static_cast<char32_t>(lc));
      i += U16_LENGTH(lc);
    }
  }
  return out;
}

std::size_t count_cyrillic(std::string_view utf8) {
  std::size_t count = 0;
  for (const char32_t c : to_u32(utf8)) {
    if (c >= 0x0400 && c <= 0x04FF) ++count;
  }
  return count;
}

std::string collapse_space(std::u32string_view text) {
  std::string out;
  bool pending_space = false;
  for (const char32_t c : text) {
    if (is_unicode_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    ru::utf8_append(out, c);
  }
  return out;
}

}  // namespace nivora::tools::files
