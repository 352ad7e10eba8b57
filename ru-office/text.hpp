// UTF-8 helpers of the Russian business helpers: decoding, encoding and upper-casing.
#pragma once

#include <string>
#include <string_view>

namespace nivora::ru {

// The Unicode scalar values of a UTF-8 text; invalid bytes become U+FFFD.
std::u32string utf8_decode(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void utf8_append(std::string& out, char32_t c);

std::string utf8_encode(std::u32string_view text);

// Upper-case form of one character (Latin, Greek, Cyrillic and Armenian letters);
// ß becomes "SS". Other characters stay.
std::u32string upper_char(char32_t c);

// The whole text upper-cased, character by character.
std::string upper_text(std::string_view text);

// The text with its first character upper-cased and the rest unchanged.
std::string upper_first(std::string_view text);

}  // namespace nivora::ru
