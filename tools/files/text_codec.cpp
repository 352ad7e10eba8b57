// Text decoding through iconv and lower case of each character through ICU.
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace nivora::tools::files {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

#if defined(__SSE2__)
// How many of the first `n` bytes are ASCII and well-formed two-byte characters other than U+0130 (C4 B0) and
// U+03A3 (CE A3), taken 32 bytes a step: most of a Russian or English text. The count ends where a character
// starts; the rest (a longer character, a fault, the last bytes) is left to the check of one character at a
// time. As signed bytes, continuation bytes are those under -64 (0xC0) and two-byte leads those from -62 (0xC2)
// to -33 (0xDF).
std::size_t short_characters_prefix(const unsigned char* bytes, std::size_t n) {
  const __m128i first_lead = _mm_set1_epi8(-64);
  const __m128i past_lead = _mm_set1_epi8(-32);
  const __m128i before_lead = _mm_set1_epi8(-63);
  const __m128i c4 = _mm_set1_epi8(static_cast<char>(0xC4));
  const __m128i b0 = _mm_set1_epi8(static_cast<char>(0xB0));
  const __m128i ce = _mm_set1_epi8(static_cast<char>(0xCE));
  const __m128i a3 = _mm_set1_epi8(static_cast<char>(0xA3));
  const auto mask = [](__m128i low, __m128i high) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
           (static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16);
  };
  std::size_t i = 0;
  // Whether the byte before `i` is a two-byte lead, and C4 or CE.
  std::uint32_t lead_before = 0, c4_before = 0, ce_before = 0;
  while (i + 32 <= n) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16));
    const std::uint32_t high_bit = mask(lo, hi);
    if (high_bit == 0) {
      if (lead_before != 0) break;
      i += 32;
      continue;
    }
    const std::uint32_t continuation = mask(_mm_cmplt_epi8(lo, first_lead), _mm_cmplt_epi8(hi, first_lead));
    const std::uint32_t lead = mask(_mm_and_si128(_mm_cmpgt_epi8(lo, before_lead), _mm_cmplt_epi8(lo, past_lead)),
                                    _mm_and_si128(_mm_cmpgt_epi8(hi, before_lead), _mm_cmplt_epi8(hi, past_lead)));
    // Nothing but the two kinds, each lead followed by a continuation byte and each of those after a lead.
    if ((continuation | lead) != high_bit || continuation != ((lead << 1) | lead_before)) break;
    const std::uint32_t at_c4 = mask(_mm_cmpeq_epi8(lo, c4), _mm_cmpeq_epi8(hi, c4));
    const std::uint32_t at_ce = mask(_mm_cmpeq_epi8(lo, ce), _mm_cmpeq_epi8(hi, ce));
    if ((at_c4 | at_ce | c4_before | ce_before) != 0) {
      const std::uint32_t at_b0 = mask(_mm_cmpeq_epi8(lo, b0), _mm_cmpeq_epi8(hi, b0));
      const std::uint32_t at_a3 = mask(_mm_cmpeq_epi8(lo, a3), _mm_cmpeq_epi8(hi, a3));
      if ((((at_c4 << 1) | c4_before) & at_b0) != 0 || (((at_ce << 1) | ce_before) & at_a3) != 0) break;
    }
    lead_before = lead >> 31;
    c4_before = at_c4 >> 31;
    ce_before = at_ce >> 31;
    i += 32;
  }
  return i - lead_before;
}
#endif

}  // namespace

std::string decode_codepage(std::string_view bytes, const char* charset) {
  if (bytes.starts_with(kUtf8Bom)) return base::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    charset = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    charset = "UTF-16BE";
  }
  const bool wide = std::string_view(charset).starts_with("UTF-16");
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::lossy_utf8(bytes);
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
  if (base::is_valid_utf8(rest)) return {std::string(rest), "utf-8"};
  return {decode_codepage(rest, "CP1251"), "windows-1251"};
}

DecodedText decode_owned_text(std::string&& bytes) {
  // UTF-8 without a byte-order mark, nearly every text file, keeps its buffer.
  if (!std::string_view(bytes).starts_with(kUtf8Bom) && base::is_valid_utf8(bytes)) return {std::move(bytes), "utf-8"};
  return decode_text(std::string_view(bytes));
}

bool lowers_char_by_char(std::string_view text) {
  // One pass: the UTF-8 checks of is_valid_utf8, and neither U+0130 (C4 B0) nor U+03A3 (CE A3), the two
  // characters base::lower_simple_text leaves to ICU. Runs of ASCII go sixteen bytes at a step, runs of two-byte
  // characters (a Russian text) in a loop of their own; where SSE2 is there, both kinds go 32 bytes at a step first.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto continuation = [&](std::size_t at) { return at < n && (bytes[at] & 0xC0) == 0x80; };
  while (i < n) {
#if defined(__SSE2__)
    i += short_characters_prefix(bytes + i, n - i);
#endif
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

CaselessNeedle::CaselessNeedle(std::string_view low_needle) : chars_(base::utf8_decode(low_needle)) {
  if (chars_.empty()) return;
  // Every character whose lower case is the needle's first: ICU's case closure holds them all (and some
  // more, related only through case folding, which the lower case check drops).
  const auto first = static_cast<UChar32>(chars_.front());
  icu::UnicodeSet related(first, first);
  related.closeOver(USET_CASE_INSENSITIVE);
  for (int32_t r = 0; r < related.getRangeCount(); ++r) {
    for (UChar32 c = related.getRangeStart(r); c <= related.getRangeEnd(r); ++c) {
      if (base::lower_char(static_cast<char32_t>(c)) != chars_.front()) continue;
      std::string utf8;
      base::utf8_append(utf8, static_cast<char32_t>(c));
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
      const base::Utf8Char c = base::utf8_char_at(text, i);
      all = base::lower_char(c.value) == chars_[k];
      i += c.length;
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
    // One pass for a UTF-8 text: the simple lower case checks the bytes as is_valid_utf8 does.
    if (auto low = base::lower_simple_text(bytes)) return {std::move(bytes), std::move(*low)};
  }
  auto decoded = decode_owned_text(std::move(bytes));
  std::string low = base::lower_text(decoded.text);
  return {std::move(decoded.text), std::move(low)};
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
  for (const char32_t c : base::utf8_decode(utf8)) {
    if (c >= 0x0400 && c <= 0x04FF) ++count;
  }
  return count;
}

std::string collapse_space(std::u32string_view text) {
  std::string out;
  bool pending_space = false;
  for (const char32_t c : text) {
    if (base::is_unicode_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    base::utf8_append(out, c);
  }
  return out;
}

}  // namespace nivora::tools::files
