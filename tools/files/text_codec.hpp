// Text decoding and case folding for the file tools: UTF-8, Windows and DOS code pages, UTF-16, lower case of each
// character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when base::lower_text lowers `text` one character to one character, its simple lower case (valid UTF-8
// with neither U+0130 nor U+03A3): CaselessNeedle then finds in the text what a search of its lower case finds.
[[nodiscard]] bool lowers_char_by_char(std::string_view text);

// A lower-cased needle (base::lower_text of the words sought) to find in a text without lowering the text: memchr
// for the last bytes of every character whose lower case is the needle's first, the lower case compared from
// there.
class CaselessNeedle {
 public:
  explicit CaselessNeedle(std::string_view low_needle);

  // The byte offset in `text` of the first character where base::lower_text(text) holds the needle, for a text
  // for which lowers_char_by_char holds; 0 for an empty needle.
  [[nodiscard]] std::optional<std::size_t> find_in(std::string_view text) const;
  [[nodiscard]] std::size_t chars() const { return chars_.size(); }

 private:
  // The start of a hit whose first character ends at byte `end`.
  std::optional<std::size_t> match_ending_at(std::string_view text, std::size_t end) const;

  std::u32string chars_;
  std::vector<std::string> firsts_;  // UTF-8 of each character whose lower case is the first of the needle
  std::vector<char> anchors_;        // the last bytes of `firsts_`, each once
};

// Each character lower-cased on its own (no context rules); may change the number of characters.
[[nodiscard]] std::u32string lower_each_char(std::u32string_view text);

// Number of characters in the Cyrillic block U+0400..U+04FF.
[[nodiscard]] std::size_t count_cyrillic(std::string_view utf8);

// Text split at Unicode white space, pieces joined by single spaces.
[[nodiscard]] std::string collapse_space(std::u32string_view text);

}  // namespace nivora::tools::files
