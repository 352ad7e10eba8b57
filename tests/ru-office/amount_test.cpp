// Tests of amount reading, number words and the amount_in_words tool.
#include <gtest/gtest.h>

#include "ru-office/amount.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using json = nlohmann::json;

// Follows an amount from text or a JSON value to a whole number of hundredths, and from there to
// Russian words and the tool's full reply. Amounts are held as signed 64-bit hundredths, which
// sets the largest one at 92233720368547758.07. The reading tests fix which separators, signs and
// currency marks are understood, and the tool tests then use the same readings and error messages
// end to end. Most tests are tables of input and expected output, and a failed row prints its
// input.
struct ReadCase {
  const char* text;
  std::int64_t hundredths;
};

// A lone comma or point is a decimal mark, so "1,234" is 1.23 and gives 123. A repeated separator
// marks groups: "1.234.567" is 1234567.00. With both kinds, the digits after the last one decide:
// "1,234,567.89" ends in a fraction, but the three digits in "1,234,567.891" make that point a
// group mark too, giving 1234567891.00.
TEST(ParseAmountText, Readings) {
  // Extra decimals round half up: "0,005" gives 1 and "0,0049" gives 0. A minus counts only in
  // front, so "10-20" reads as 1020. With roubles and kopecks the sign covers both parts: "-3 руб.
  // 10 коп." is -310. The last two rows are the exact ends of the 64-bit range.
  const ReadCase cases[] = {
      {"0,5", 50},
      {"0,005", 1},
      {"0,0049", 0},
      {"0,995", 100},
      {"1,234", 123},
      {"1 234,567", 123457},
      {"1.234.567", 123456700},
      {"1,234,567.89", 123456789},
      {"1,234,567.891", 123456789100},
      {"-0", 0},
      {"-5", -500},
      {"\u22125", -500},
      {"10-20", 102000},
      {"1 234,5 ₽", 123450},
      {"+7", 700},
      {"1.", 100},
      // Abbreviations with their period no longer read as separators.
      {"1 234,50 руб.", 123450},
      {"1 234,50 ₽", 123450},
      {"1 234,50 Руб.", 123450},
      {"5 р.", 500},
      {"1 234.50 р.", 123450},
      {"USD 12.5", 1250},
      // Kopecks written out after the roubles.
      {"5 р. 50 коп.", 550},
      {"12 руб 05 коп", 1205},
      {"1 234 руб. 7 коп.", 123407},
      {"-3 руб. 10 коп.", -310},
      {"50 коп.", 50},
      {"-50 копеек", -50},
      {"92233720368547758.07", INT64_MAX},
      {"-92233720368547758.08", INT64_MIN},
  };
  for (const ReadCase& c : cases) {
    const auto amount = parse_amount_text(c.text);
    ASSERT_TRUE(amount.has_value()) << c.text << ": " << amount.error();
    EXPECT_EQ(*amount, c.hundredths) << c.text;
  }
}

TEST(ParseAmountText, Errors) {
  // Written-out kopecks take at most two digits, cannot follow roubles that already have a
  // fraction, and must end the text. The error quotes the input unchanged.
  for (const char* text :
       {"abc", "", "руб.", "5 р. 123 коп.", "5,5 руб. 10 коп.", "5 р. 50 коп. 3", "р. коп.", "5 р. x 50 коп."}) {
    EXPECT_EQ(parse_amount_text(text).error(), std::string("Не удалось прочитать сумму из «") + text + "»");
  }
  // The limits are not symmetric: 92233720368547758.08 is one hundredth too many, while its
  // negative is INT64_MIN and still fits, so only -92233720368547758.09 fails. Adding kopecks to
  // roubles is held to the same limit.
  for (const char* text : {"92233720368547758.08", "92233720368547759", "99999999999999999999", "-92233720368547758.09",
                           "92233720368547758 руб. 08 коп."}) {
    EXPECT_EQ(parse_amount_text(text).error(), std::string("Слишком большая сумма: «") + text + "»");
  }
}

TEST(ReadAmountArg, NumbersAndOtherTypes) {
  EXPECT_EQ(read_amount_arg(json(1234.5)).value(), 123450);
  // 21.01 has no exact binary form, yet must come out as 2101 and not a neighbouring value.
  EXPECT_EQ(read_amount_arg(json(21.01)).value(), 2101);
  EXPECT_EQ(read_amount_arg(json(-7)).value(), -700);
  EXPECT_EQ(read_amount_arg(json(1e-7)).value(), 0);
  EXPECT_EQ(read_amount_arg(json(1e15)).value(), 100000000000000000);
  // 12.5 hundredths round up to 13.
  EXPECT_EQ(read_amount_arg(json(0.125)).value(), 13);
  // The message writes the double out in full digits, so only its beginning is compared.
  EXPECT_TRUE(read_amount_arg(json(1e300)).error().starts_with("Слишком большая сумма: «1000000000000000052504"));
  // Booleans are refused too, not read as 0 or 1.
  for (const json& v : {json(true), json(nullptr), json::array(), json::object()}) {
    EXPECT_EQ(read_amount_arg(v).error(), "Сумма должна быть числом или строкой");
  }
}

// feminine picks the gender of the final units, as in "двадцать одна" for 21.
struct WordsCase {
  std::uint64_t n;
  bool feminine;
  const char* words;
};

TEST(NumberWords, Table) {
  // Thousands are feminine whatever the flag says: 1234 with false starts with "одна тысяча", and
  // 22000 gives "двадцать две тысячи". Words end at 999999999999999; from 10^15 on the number is
  // returned as digits.
  const WordsCase cases[] = {
      {0, false, "ноль"},
      {1, false, "один"},
      {1, true, "одна"},
      {2, true, "две"},
      {12, true, "двенадцать"},
      {21, true, "двадцать одна"},
      {1234, false, "одна тысяча двести тридцать четыре"},
      {2000000, false, "два миллиона"},
      {11000, false, "одиннадцать тысяч"},
      {1000001, false, "один миллион один"},
      {22000, false, "двадцать две тысячи"},
      {101000000000, false, "сто один миллиард"},
      {999999999999999, false,
       "девятьсот девяносто девять триллионов девятьсот девяносто девять миллиардов девятьсот девяносто девять "
       "миллионов девятьсот девяносто девять тысяч девятьсот девяносто девять"},
      {1000000000000000, false, "1000000000000000"},
      {UINT64_MAX, false, "18446744073709551615"},
  };
  for (const WordsCase& c : cases) EXPECT_EQ(number_words(c.n, c.feminine), c.words) << c.n;
}

// amount is expected with a point and two decimals, whatever form the argument had.
struct InWordsCase {
  json args;
  const char* amount;
  const char* words_lowercase;
};

TEST(AmountInWords, Table) {
  // The noun follows the last digits: 21 takes "рубль", 22 "рубля", 5 "рублей", but 11 and 112
  // take "рублей" despite ending in 1 and 2. The fraction stays as two digits unless
  // fraction_in_words is a real true; the string "yes" does not count. Gender follows the
  // currency: 0.01 is "одна копейка" but "один цент". Currency codes work in either case.
  const InWordsCase cases[] = {
      {{{"amount", 0}}, "0.00", "ноль рублей 00 копеек"},
      {{{"amount", 0}, {"fraction_in_words", true}}, "0.00", "ноль рублей ноль копеек"},
      {{{"amount", 1}}, "1.00", "один рубль 00 копеек"},
      {{{"amount", 2}}, "2.00", "два рубля 00 копеек"},
      {{{"amount", 5}}, "5.00", "пять рублей 00 копеек"},
      {{{"amount", 11}}, "11.00", "одиннадцать рублей 00 копеек"},
      {{{"amount", 112}}, "112.00", "сто двенадцать рублей 00 копеек"},
      {{{"amount", 21}}, "21.00", "двадцать один рубль 00 копеек"},
      {{{"amount", 101}}, "101.00", "сто один рубль 00 копеек"},
      {{{"amount", 22}}, "22.00", "двадцать два рубля 00 копеек"},
      {{{"amount", 1000}}, "1000.00", "одна тысяча рублей 00 копеек"},
      {{{"amount", 2000000}}, "2000000.00", "два миллиона рублей 00 копеек"},
      {{{"amount", "0,01"}, {"fraction_in_words", true}}, "0.01", "ноль рублей одна копейка"},
      {{{"amount", "0,10"}}, "0.10", "ноль рублей 10 копеек"},
      {{{"amount", "0,10"}, {"fraction_in_words", true}}, "0.10", "ноль рублей десять копеек"},
      {{{"amount", "0,21"}, {"fraction_in_words", true}}, "0.21", "ноль рублей двадцать одна копейка"},
      {{{"amount", "0,01"}, {"currency", "usd"}, {"fraction_in_words", true}}, "0.01", "ноль долларов один цент"},
      {{{"amount", "1 234,5 ₽"}}, "1234.50", "одна тысяча двести тридцать четыре рубля 50 копеек"},
      {{{"amount", "1 234,5 ₽"}, {"fraction_in_words", true}},
       "1234.50",
       "одна тысяча двести тридцать четыре рубля пятьдесят копеек"},
      {{{"amount", "1 234,50 руб."}}, "1234.50", "одна тысяча двести тридцать четыре рубля 50 копеек"},
      {{{"amount", 21.01}, {"currency", "eur"}}, "21.01", "двадцать один евро 01 цент"},
      {{{"amount", 2}, {"currency", "BYN"}}, "2.00", "два белорусских рубля 00 копеек"},
      {{{"amount", 5}, {"currency", "cny"}}, "5.00", "пять юаней 00 фэней"},
      {{{"amount", 3}, {"currency", "KZT"}}, "3.00", "три тенге 00 тиынов"},
      {{{"amount", "-0"}, {"fraction_in_words", "yes"}}, "0.00", "ноль рублей 00 копеек"},
      {{{"amount", "10000000000000"}}, "10000000000000.00", "десять триллионов рублей 00 копеек"},
      {{{"amount", "1000000000000000"}}, "1000000000000000.00", "1000000000000000 рублей 00 копеек"},
      {{{"amount", "92233720368547758.07"}}, "92233720368547758.07", "92233720368547758 рублей 07 копеек"},
  };
  for (const InWordsCase& c : cases) {
    const auto reply = amount_in_words(c.args);
    ASSERT_TRUE(reply.has_value()) << c.args.dump() << ": " << reply.error();
    EXPECT_EQ(reply->at("amount"), c.amount) << c.args.dump();
    EXPECT_EQ(reply->at("words_lowercase"), c.words_lowercase) << c.args.dump();
  }
}

TEST(AmountInWords, ReplyShape) {
  const auto reply = amount_in_words({{"amount", "1 234,5 ₽"}, {"currency", "₽"}});
  ASSERT_TRUE(reply.has_value());
  // The currency comes back as the sign that was given, not as a code. Comparing the dump also
  // fixes the key order, which nlohmann::json keeps sorted.
  EXPECT_EQ(
      reply->dump(),
      R"({"amount":"1234.50","currency":"₽","words":"Одна тысяча двести тридцать четыре рубля )"
      R"(50 копеек","words_lowercase":"одна тысяча двести тридцать четыре рубля 50 копеек"})");
  const auto dollars = amount_in_words({{"amount", 1}, {"currency", "$"}});
  EXPECT_EQ(dollars->at("words"), "Один доллар 00 центов");
  // Words that begin with a digit have nothing to capitalise and stay as they are.
  EXPECT_EQ(amount_in_words({{"amount", "1000000000000000"}})->at("words"), "1000000000000000 рублей 00 копеек");
}

TEST(AmountInWords, Errors) {
  EXPECT_EQ(amount_in_words(json::object()).error(), "Нужна сумма amount");
  EXPECT_EQ(amount_in_words({{"amount", true}}).error(), "Сумма должна быть числом или строкой");
  // Both arguments are bad here, and the amount is reported, so it is read before the currency is
  // checked.
  EXPECT_EQ(amount_in_words({{"amount", "abc"}, {"currency", "XXX"}}).error(), "Не удалось прочитать сумму из «abc»");
  EXPECT_EQ(amount_in_words({{"amount", "92233720368547758.08"}}).error(),
            "Слишком большая сумма: «92233720368547758.08»");
  // Even one negative hundredth is refused, while "-0" in the table above reads as zero and
  // passes.
  for (const json& amount : {json(-5), json("-5"), json("\u22125"), json("-0,01")}) {
    EXPECT_EQ(amount_in_words({{"amount", amount}}).error(), "Сумма прописью пишется для неотрицательных чисел");
  }
  // The code is upper-cased, Cyrillic included, but not trimmed, so the space in "RUB " makes it
  // unknown and shows in the message.
  EXPECT_EQ(amount_in_words({{"amount", 1}, {"currency", "RUB "}}).error(),
            "Валюта RUB  не поддерживается: RUB, USD, EUR, CNY, KZT, BYN");
  EXPECT_EQ(amount_in_words({{"amount", 1}, {"currency", "руб"}}).error(),
            "Валюта РУБ не поддерживается: RUB, USD, EUR, CNY, KZT, BYN");
  EXPECT_EQ(amount_in_words({{"amount", 1}, {"currency", "gbp"}}).error(),
            "Валюта GBP не поддерживается: RUB, USD, EUR, CNY, KZT, BYN");
}

}  // namespace
}  // namespace nivora::ru
