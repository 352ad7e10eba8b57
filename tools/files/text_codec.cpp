// Text decoding through iconv and lower case of each character through ICU.
#include "tools/files/text_codec.hpp"

#include <iconv.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace nivora::tools::files {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
