// UTF-8 checks and lossy conversion shared by the tool runtime.
#include "tools/text.hpp"

#include <cstdint>
#include <cstring>

namespace nivora::tools {

bool is_valid_utf8(std::string_view s) {
  return utf8_length(s).has_value();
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
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
      count += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    auto continuation = [&](std::size_t at) { return at < size && (bytes[at] & 0xC0) == 0x80; };
    if (lead < 0x80) {
      i += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(i + 1)) return std::nullopt;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return std::nullopt;
      const unsigned char second = bytes[i + 1];
      // No overlong three-byte forms, no surrogates.
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return std::nullopt;
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return std::nullopt;
      const unsigned char second = bytes[i + 1];
      // No overlong four-byte forms, nothing above U+10FFFF.
      if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return std::nullopt;
      i += 4;
    } else {
      return std::nullopt;  // a continuation byte, an overlong two-byte lead, or a lead past U+10FFFF
    }
    ++count;
  }
  return count;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xE0) == 0xC0)
      len = 2;
    else if ((c & 0xF0) == 0xE0)
      len = 3;
    else if ((c & 0xF8) == 0xF0)
      len = 4;
    if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace nivora::tools
