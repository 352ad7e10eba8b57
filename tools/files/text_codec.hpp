// Text decoding and case folding for the file tools: UTF-8, Windows and DOS code pages, UTF-16, lower case of each character.
#pragma once

#include <string>
#include <string_view>

namespace nivora::tools::files {

struct DecodedText {
  std::string text;      // UTF-8
  std::string encoding;  // "utf-8" or "windows-1251"
};

// Bytes of a text file: UTF-8 after a leading byte-order mark is dropped; otherwise windows-1251, where
// a byte-order mark still picks UTF-8 or UTF-16. Never fails: undecodable bytes become U+FFFD.
[[nodiscard]] DecodedText decode_text(std::string_view bytes);
// The same, taking the bytes: a UTF-8 text keeps their buffer.
[[nodiscard]] DecodedText decode_owned_text(std::string&& bytes);

// Bytes in the iconv code page `charset` ("CP1251", "CP866", "UTF-16LE", …) as UTF-8; a byte-order
// mark at the start overrides the code page; undecodable sequences become U+FFFD.
[[nodiscard]] std::string decode_codepage(std::string_view bytes, const char* charset);

// A file's bytes decoded as decode_text does, with the lower case of the text (base::lower_text), in one
// pass over a UTF-8 text.
struct FoldedText {
  std::string text;
  std::string low;
};
[[nodiscard]] FoldedText decode_and_lower(std::string&& bytes);

// Each character lower-cased on its own (no context rules); may change the number of characters.
[[nodiscard]] std::u32string lower_each_char(std::u32string_view text);

// Number of characters in the Cyrillic block U+0400..U+04FF.
[[nodiscard]] std::size_t count_cyrillic(std::string_view utf8);

// Text split at Unicode white space, pieces joined by single spaces.
[[nodiscard]] std::string collapse_space(std::u32string_view text);

}  // namespace nivora::tools::files
