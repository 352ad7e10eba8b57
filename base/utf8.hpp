// UTF-8: checking, counting, decoding and encoding. The one implementation every layer uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::base {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The number of characters of well-formed UTF-8 (as above), none for anything else: one pass for both.
[[nodiscard]] std::optional<std::size_t> utf8_length(std::string_view text);
// A decoder's description of the first fault ("invalid utf-8 sequence of 1 bytes from index 7"), or
// nothing for well-formed UTF-8: the text the secret store and the settings files report.
[[nodiscard]] std::optional<std::string> utf8_fault(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// The number of characters counted by their first bytes (every byte that is no continuation byte):
// exact for well-formed text, and cheap (vector code) for long texts.
[[nodiscard]] std::size_t utf8_count(std::string_view text);
// Where character number `index` (counted from 0) starts, by the same count; the text's size when it
// has no more than `index` characters.
[[nodiscard]] std::size_t utf8_offset(std::string_view text, std::size_t index);
// The first `limit` characters of the text (all of a shorter one), never cut inside a character.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t limit);
// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
[[nodiscard]] std::string_view utf8_fit(std::string_view text, std::size_t max_bytes);

// One character of a text: its scalar value and its length in bytes.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
};
// The character that starts at `at` (< text.size()); a byte that starts no well-formed sequence reads
// as U+FFFD of length 1, so a decoder never stops and never reads an ill-formed form as a character.
[[nodiscard]] Utf8Char utf8_char_at(std::string_view text, std::size_t at);
// Every character of the text, read as utf8_char_at does.
[[nodiscard]] std::u32string utf8_decode(std::string_view text);

// Writes the UTF-8 form of `c` (at most 4 bytes) at `out`; returns the number of bytes written.
std::size_t utf8_write(char* out, char32_t c);
// Appends the UTF-8 form of one scalar value.
void utf8_append(std::string& out, char32_t c);
[[nodiscard]] std::string utf8_encode(std::u32string_view text);

}  // namespace nivora::base
