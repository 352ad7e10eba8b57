// Text helpers every layer uses: Unicode white space, trimming and splitting, ASCII and Unicode case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::base {

// The characters Unicode counts as white space (its White_Space property).
[[nodiscard]] bool is_unicode_space(char32_t c);
// The text without Unicode white space at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// The pieces between runs of Unicode white space; empty pieces are dropped.
[[nodiscard]] std::vector<std::string> split_unicode_space(std::string_view text);

// ASCII letters lower-cased (upper-cased), everything else unchanged: for protocol words, header
// names, schemes and hosts, where only A to Z fold.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);
// Equal but for the case of ASCII letters.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// Upper-case form of one character (Latin, Greek, Cyrillic and Armenian letters); ß becomes "SS".
// Other characters stay.
[[nodiscard]] std::u32string upper_char(char32_t c);
// The whole text upper-cased, character by character.
[[nodiscard]] std::string upper_text(std::string_view text);
// The text with its first character upper-cased and the rest unchanged.
[[nodiscard]] std::string upper_first(std::string_view text);

// The simple lower case of one character (ICU's u_tolower, with quick paths for ASCII and Cyrillic):
// what lower_simple_text gives each character.
[[nodiscard]] char32_t lower_char(char32_t c);
// The full Unicode lower case of a UTF-8 text (ill-formed sequences become U+FFFD first).
[[nodiscard]] std::string lower_text(std::string_view text);
// The same in one pass over well-formed UTF-8, for the texts where the lower case of each character
// on its own is the full lower case: nothing for ill-formed text and for the two characters whose lower
// case depends on more (U+0130, which becomes two, and U+03A3, which depends on its place in a word).
[[nodiscard]] std::optional<std::string> lower_simple_text(std::string_view text);

// The %XX escapes of a URL's part decoded to their bytes; a "%" not followed by two hex digits stays as
// it is, as browsers read it.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace nivora::base
