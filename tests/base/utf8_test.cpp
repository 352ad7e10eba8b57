// UTF-8 at the bottom of every layer: what counts as well-formed, how ill-formed bytes read, and the
// character counts and cuts the tools and the mail code rely on.
#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace nivora::base {
namespace {

TEST(Utf8, WellFormedAndIllFormedForms) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> length;  // none: ill-formed
    std::u32string decoded;             // ill-formed bytes read as U+FFFD, one per byte
  };
  const Case cases[] = {
      {"", 0, U""},
      {"plain ascii text", 16, U"plain ascii text"},
      {"Отчёт", 5, U"Отчёт"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", 3, U"€ \U0001F600"},
      {"\xF4\x8F\xBF\xBF", 1, U"\U0010FFFF"},                           // the last scalar value
      {"\xC0\xAF", std::nullopt, U"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xE0\x80\xAF", std::nullopt, U"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", std::nullopt, U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80"
       "a",
       std::nullopt, U"\uFFFDa"},                     // a lone continuation byte
      {"a\xE2\x82", std::nullopt, U"a\uFFFD\uFFFD"},  // cut at the end
      {"\xE2"
       "A",
       std::nullopt, U"\uFFFDA"},             // a lead followed by no continuation
      {"12345678\xD0\x96", 9, U"12345678Ж"},  // past the eight-byte ASCII step
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.bytes), c.length) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length.has_value()) << c.bytes;
    EXPECT_EQ(utf8_decode(c.bytes), c.decoded) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), utf8_encode(c.decoded)) << c.bytes;
    EXPECT_EQ(utf8_fault(c.bytes).has_value(), !c.length.has_value()) << c.bytes;
  }
  EXPECT_EQ(utf8_fault("ok \xD0\x96 \xFF"), "invalid utf-8 sequence of 1 bytes from index 6");
}

TEST(Utf8, EncodesEveryLengthAtItsBounds) {
  for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    const std::string bytes = utf8_encode(std::u32string(1, c));
    EXPECT_EQ(bytes.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
    EXPECT_EQ(utf8_decode(bytes), std::u32string(1, c));
    char out[4];
    EXPECT_EQ(utf8_write(out, c), bytes.size());
    EXPECT_EQ(std::string(out, bytes.size()), bytes);
  }
}

TEST(Utf8, CountsAndCutsByCharacters) {
  EXPECT_EQ(utf8_count("Ёжик в тумане"), 13u);
  EXPECT_EQ(utf8_prefix("Ёжик в тумане", 4), "Ёжик");
  EXPECT_EQ(utf8_prefix("Ёж", 5), "Ёж");
  EXPECT_EQ(utf8_offset("Ёж", 2), 4u);
  // Long texts are counted in blocks: a cut lands on a character of the right number in any block.
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += i % 3 == 0 ? "я" : "z";
  EXPECT_EQ(utf8_count(long_text), 700u);
  for (const std::size_t at : {0u, 255u, 256u, 257u, 511u, 699u}) {
    const std::string_view cut = utf8_prefix(long_text, at);
    EXPECT_EQ(utf8_count(cut), at);
    EXPECT_TRUE(is_valid_utf8(cut)) << at;
  }
  EXPECT_EQ(utf8_offset(long_text, 700), long_text.size());
  // A byte budget is met without cutting a character in two.
  EXPECT_EQ(utf8_fit("aЁж", 2), "a");
  EXPECT_EQ(utf8_fit("aЁж", 3), "aЁ");
  EXPECT_EQ(utf8_fit("aЁж", 99), "aЁж");
}

}  // namespace
}  // namespace nivora::base
