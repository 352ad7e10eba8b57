// Text decoding through iconv and lower case through ICU.
#include "tools/files/text_codec.hpp"

#include <iconv.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <optional>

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

// Lower case without ICU for ASCII, Latin-1 and basic Cyrillic text, which is nearly every file name and
// text file the search meets; nothing when another character (or a broken sequence) needs ICU.
std::optional<std::string> lower_common(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') out[i] = static_cast<char>(b + 32);
      ++i;
      continue;
    }
    if ((b & 0xE0) != 0xC0 || i + 1 >= out.size() || (static_cast<unsigned char>(out[i + 1]) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    char32_t c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(out[i + 1]) & 0x3F);
    if (c < 0x80) return std::nullopt;  // an overlong form
    if (c >= 0x410 && c <= 0x42F)
      c += 0x20;
    else if (c >= 0x400 && c <= 0x40F)
      c += 0x50;
    else if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
      c += 0x20;
    else if (!(c >= 0x430 && c <= 0x45F) && !(c >= 0x80 && c <= 0xBF) && !(c >= 0xDF && c <= 0xFF) && c != 0xD7) {
      return std::nullopt;
    }
    out[i] = static_cast<char>(0xC0 | (c >> 6));
    out[i + 1] = static_cast<char>(0x80 | (c & 0x3F));
    i += 2;
  }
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
