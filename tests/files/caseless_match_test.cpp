// The content filter's match in a text's own bytes against the rule it replaces: the first hit of the
// lower-cased words in base::lower_text of the whole text.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::files::testing {
namespace {

std::size_t chars_before(std::string_view utf8, std::size_t at) {
  return base::utf8_count(utf8.substr(0, at));
}

// The old rule: the character where lower_text(text) first holds lower_text(words).
std::optional<std::size_t> lowered_find(std::string_view text, std::string_view words) {
  const std::string low = base::lower_text(text);
  const std::string needle = base::lower_text(words);
  const void* hit = ::memmem(low.data(), low.size(), needle.data(), needle.size());
  if (hit == nullptr) return std::nullopt;
  return chars_before(low, static_cast<std::size_t>(static_cast<const char*>(hit) - low.data()));
}

// The new match, for a text it takes (the others keep the old rule).
std::optional<std::size_t> in_place_find(std::string_view text, std::string_view words) {
  const CaselessNeedle needle(base::lower_text(words));
  const auto at = needle.find_in(text);
  if (!at) return std::nullopt;
  return chars_before(text, *at);
}

std::string utf8_of(char32_t c) {
  std::string out;
  base::utf8_append(out, c);
  return out;
}

TEST(CaselessMatchTest, TrickyCasesFindWhatTheLowerCaseFinds) {
  struct Case {
    const char* what;
    std::string text;
    std::string words;
    bool in_place;  // lowers_char_by_char: matched in the text's bytes
    std::optional<std::size_t> hit;
  };
  const std::vector<Case> cases = {
      {"Cyrillic capitals", "Номер ДОГОВОРА 5", "договор", true, 6},
      {"capital words, small text", "номер договора", "ДОГОВОР", true, 6},
      {"ё and Ё", "ЕЩЁ ещё", "ещё", true, 0},
      {"Ё is not Е", "ЕЩЕ", "ещё", true, std::nullopt},
      {"Ѐ..Џ lowered by 0x50", "ЀЂЏ", "ѐђџ", true, 0},
      {"historic Cyrillic Ѣ", "xѢy", "ѣ", true, 1},
      {"at the start", "Договор", "договор", true, 0},
      {"at the end", "…и ДОГОВОР", "договор", true, 3},
      {"cut off at the end", "ДОГОВО", "договор", true, std::nullopt},
      {"lead byte shared, second differs", "дддддоговор", "договор", true, 4},
      {"needle across characters", "приВЕТ", "ивет", true, 2},
      {"a continuation byte alone is no hit", "\xD0\x94", "\x94", true, std::nullopt},
      {"Kelvin sign lowers to k",
       "\xE2\x84\xAA"
       "ey",
       "key", true, 0},
      {"Ω ohm sign", "\xE2\x84\xA6", "ω", true, 0},
      {"Ⱥ grows a byte when lowered", "ȺȺb", "ⱥb", true, 1},
      {"ASCII after multibyte", "ёЁAbc", "abc", true, 2},
      {"ẞ lowers to ß, not ss", "STRAẞE", "straße", true, 0},
      {"ß does not match ss", "strasse", "straße", true, std::nullopt},
      {"empty text", "", "a", true, std::nullopt},
      {"İ goes to ICU: i and a dot", "İstanbul", "i", false, 0},
      {"Σ goes to ICU, final form", "ΟΔΟΣ", "οδος", false, 0},
      {"invalid UTF-8",
       "\xFF"
       "Договор",
       "договор", false, 1},
      {"invalid after the hit", "Договор \xC3", "договор", false, 0},
      {"overlong form",
       "\xC0\xAF"
       "a",
       "a", false, 2},
      {"surrogate: three U+FFFD",
       "\xED\xA0\x80"
       "a",
       "a", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lowered_find(c.text, c.words), c.hit);
    EXPECT_EQ(lowers_char_by_char(c.text), c.in_place);
    if (c.in_place) {
      EXPECT_EQ(in_place_find(c.text, c.words), c.hit);
    }
  }
  // Empty words: a hit at the start, as memmem gives.
  EXPECT_EQ(CaselessNeedle("").find_in("abc"), std::optional<std::size_t>(0));
}

// Every character the lower case changes is found by its lower case, in place.
TEST(CaselessMatchTest, EveryCasedCharacterIsFoundByItsLowerCase) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = "#" + utf8_of(c);
    if (!lowers_char_by_char(text)) continue;
    const std::string low = base::lower_text(utf8_of(c));
    if (low == utf8_of(c)) continue;
    ASSERT_EQ(in_place_find(text, low), std::optional<std::size_t>(1)) << "U+" << std::hex << static_cast<int>(c);
  }
}

TEST(CaselessMatchTest, RandomTextsMatchAsTheLowerCaseDoes) {
  // Pieces that fold into one another, share lead bytes or change their length when lowered.
  const std::vector<std::string> pieces = {"a", "A", "k", "K",       "\xE2\x84\xAA",
                                           "е", "Е", "ё", "Ё",       "ѐ",
                                           "Ѐ", "д", "Д", "о",       "О",
                                           "ѣ", "Ѣ", "σ", "ς",       "ω",
                                           "Ω", "ß", "ẞ", "Ⱥ",       "ⱥ",
                                           " ", "i", "I", "\xCC\x87"};
  std::mt19937 rng(20261219);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t hits = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t k = 1 + pick(12); k > 0; --k) text += pieces[pick(pieces.size())];
    std::string words;
    for (std::size_t k = 1 + pick(3); k > 0; --k) words += pieces[pick(pieces.size())];
    const auto expected = lowered_find(text, words);
    hits += expected ? 1 : 0;
    ASSERT_TRUE(lowers_char_by_char(text));
    ASSERT_EQ(in_place_find(text, words), expected) << "text «" << text << "», words «" << words << "»";
  }
  EXPECT_GT(hits, 1000U);  // the rounds are not all misses
}

// The choice of the in-place match: valid UTF-8 without the two characters whose lower case needs ICU.
TEST(CaselessMatchTest, InPlaceOnlyForValidUtf8WithoutTheTwoIcuCharacters) {
  const std::vector<std::string> pieces = {"a",
                                           "\x7F",
                                           "\xC2\x80",
                                           "\xD0\x94",
                                           "\xC4\xB0",
                                           "\xCE\xA3",
                                           "\xC4",
                                           "\xB0",
                                           "\xCE",
                                           "\xA3",
                                           "\xC0\xAF",
                                           "\xE2\x84\xAA",
                                           "\xE0\x9F\xBF",
                                           "\xED\xA0\x80",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xF5",
                                           "\xFF",
                                           "abcdefghijklmnop"};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t k = pick(8); k > 0; --k) text += pieces[pick(pieces.size())];
    bool expected = base::is_valid_utf8(text);
    if (expected) {
      for (const char32_t c : base::utf8_decode(text)) expected = expected && c != 0x130 && c != 0x3A3;
    }
    ASSERT_EQ(lowers_char_by_char(text), expected) << ::testing::PrintToString(text);
  }
  // Long texts of ASCII and two-byte characters, which are checked many bytes at a step: each piece at each
  // place of the first hundred bytes, across the steps' borders and inside a character.
  const std::string run = "Договор ДОГОВОР of the year two thousand and twenty-six, ещё Ѣ ё … ДОГОВОР поставки № 15";
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 100; ++at) {
      std::string text = run;
      text.insert(at, piece);
      bool expected = base::is_valid_utf8(text);
      if (expected) {
        for (const char32_t c : base::utf8_decode(text)) expected = expected && c != 0x130 && c != 0x3A3;
      }
      ASSERT_EQ(lowers_char_by_char(text), expected) << ::testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace nivora::tools::files::testing
