// Unicode white space, the ASCII case of protocol words, and the Unicode case of names and queries.
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace nivora::base {
namespace {

TEST(TrimUnicodeSpace, BothEnds) {
  EXPECT_EQ(trim_unicode_space(" \u00A0a b\u2003\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u3000"), "");
  EXPECT_EQ(trim_unicode_space("é"), "é");
  // An ill-formed byte is no white space, and an overlong space is no space at all.
  EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_space("\xC0\xA0x"), "\xC0\xA0x");
}

TEST(SplitUnicodeSpace, PiecesBetweenAnyWhiteSpace) {
  EXPECT_EQ(split_unicode_space("  купить\u00A0хлеб\u2028и молоко "),
            (std::vector<std::string>{"купить", "хлеб", "и", "молоко"}));
  EXPECT_TRUE(split_unicode_space(" \t\u3000").empty());
  EXPECT_EQ(split_unicode_space("a\xFF b"), (std::vector<std::string>{"a\uFFFD", "b"}));
}

TEST(AsciiCase, OnlyTheLettersAToZ) {
  EXPECT_EQ(ascii_lower("IMAP Ёж İ"), "imap Ёж İ");
  EXPECT_EQ(ascii_upper("uid fetch ё"), "UID FETCH ё");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("ЁЖ", "ёж"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

TEST(UnicodeCase, FullLowerCaseAndTheOnePassForm) {
  const std::pair<std::string, std::string> lowered[] = {
      {"ОТЧЁТ Straße", "отчёт straße"},
      {"ΣΑΣ", "σας"},                  // the final sigma depends on its place
      {"İstanbul", "i\u0307stanbul"},  // U+0130 becomes two characters
      {"ЀЏ Ѣ", "ѐџ ѣ"},
      {"A\xFF", "a\uFFFD"},
  };
  for (const auto& [text, lower] : lowered) EXPECT_EQ(lower_text(text), lower) << text;
  EXPECT_EQ(lower_simple_text("ABCDEFGHIJ Ёж"), "abcdefghij ёж");
  EXPECT_EQ(lower_simple_text("ΣΑΣ"), std::nullopt);
  EXPECT_EQ(lower_simple_text("A\xFF"), std::nullopt);
  EXPECT_EQ(upper_text("straße ёж"), "STRASSE ЁЖ");
  EXPECT_EQ(upper_first("ёлка"), "Ёлка");
}

TEST(PercentDecode, EscapesOfTwoHexDigitsOnly) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"/assets/a%20b.js", "/assets/a b.js"},
      {"%D0%B4%d0%b0", "да"},  // either case of hex digits
      {"a%41", "aA"},          // an escape that ends the text
      {"100%", "100%"},        // a lone "%" stays
      {"%4", "%4"},            // one digit only
      {"%zz%2", "%zz%2"},      // not hex
      {"%%41", "%A"},          // the first "%" is text, the second begins an escape
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

}  // namespace
}  // namespace nivora::base
