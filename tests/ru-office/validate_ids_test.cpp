// Tests of the validate_ids tool.
#include <gtest/gtest.h>

#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using json = nlohmann::json;

// Runs the tool on one value, with extra arguments such as kind merged in, and returns its single
// result. ASSERT macros cannot be used in a function that returns a value, so a failed call is
// recorded with EXPECT and a null json is returned before the reply is dereferenced.
json check_one(const json& value, const json& extra = json::object()) {
  json args = extra;
  args["value"] = value;
  const auto reply = validate_ids(args);
  EXPECT_TRUE(reply.has_value()) << reply.error();
  if (!reply) return json();
  EXPECT_EQ(reply->at("checked"), 1);
  return reply->at("results").at(0);
}

// In the detection test kind is the expected answer; in the next test it is also passed as the
// argument.
struct IdCase {
  const char* value;
  const char* kind;
  bool valid;
  const char* detail;
};

// No kind is passed, so length and form decide: 10 or 12 digits are an inn, 11 a snils, 13 an
// ogrn, 15 an ogrnip. Nine digits starting with 04 or 00 are a bik, and other nine-character
// values here are a kpp, even when a letter makes them invalid.
TEST(ValidateIds, DetectedKindsAndVerdicts) {
  // A worked СНИЛС: the digits of 001001999 are weighted 9 down to 1, giving 7 + 4 + 27 + 18 + 9 =
  // 65, so the ending 00 is wrong. One number lower the control is not checked at all. For
  // 001380974 the sum is 110, and 110 mod 101 is 9, written with two digits as 09. For the company
  // ИНН 7707083893 the weighted sum is 267, and 267 mod 11 gives the last digit 3.
  const IdCase cases[] = {
      {"7707083893", "inn", true, "ИНН юридического лица, контрольная цифра сходится"},
      {"7707083894", "inn", false, "ИНН юридического лица: контрольная цифра должна быть 3, а стоит 4"},
      {"500100732259", "inn", true, "ИНН физического лица или ИП, обе контрольные цифры сходятся"},
      {"500100732258", "inn", false, "ИНН физического лица: контрольные цифры должны быть 59, а стоят 58"},
      // The 12th digit is named as computed over the correct 11th digit (a naive sum says 1).
      {"500100732249", "inn", false, "ИНН физического лица: контрольные цифры должны быть 59, а стоят 49"},
      {"773601K01", "kpp", false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"},
      {"7736AB001", "kpp", true, "КПП по форме верен (контрольной суммы у КПП нет); у ИП КПП не бывает"},
      {"7736ab001", "kpp", false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"},
      {"773601001", "kpp", true, "КПП по форме верен (контрольной суммы у КПП нет); у ИП КПП не бывает"},
      {"044525225", "bik", true, "БИК российского банка по форме верен (начинается с 04)"},
      {"004525988", "bik", true,
       "БИК территориального органа Федерального казначейства по форме верен (начинается с 00)"},
      {"112-233-445 95", "snils", true, "СНИЛС: контрольное число сходится"},
      {"11223344596", "snils", false, "СНИЛС: контрольное число должно быть 95, а стоит 96"},
      {"001-001-998 00", "snils", true, "СНИЛС с номером до 001-001-998 контрольным числом не проверяется"},
      {"001-001-999 00", "snils", false, "СНИЛС: контрольное число должно быть 65, а стоит 00"},
      {"00146075800", "snils", true, "СНИЛС: контрольное число сходится"},  // sum 100
      {"00959872600", "snils", true, "СНИЛС: контрольное число сходится"},  // sum 201, mod 101 is 100
      {"00138097490", "snils", false, "СНИЛС: контрольное число должно быть 09, а стоит 90"},
      {"1027700132195", "ogrn", true, "ОГРН: контрольная цифра сходится"},
      {"1027700132196", "ogrn", false, "ОГРН: контрольная цифра должна быть 5, а стоит 6"},
      {"304500116000157", "ogrnip", true, "ОГРНИП: контрольная цифра сходится"},
      {"304500116000158", "ogrnip", false, "ОГРНИП: контрольная цифра должна быть 7, а стоит 8"},
      {"12345", "unknown", false, "Неизвестный вид реквизита «unknown»: inn, kpp, ogrn, ogrnip, snils, bik, account"},
      {"", "unknown", false, "Неизвестный вид реквизита «unknown»: inn, kpp, ogrn, ogrnip, snils, bik, account"},
      {"77070838\u201393", "unknown", false,
       "Неизвестный вид реквизита «unknown»: inn, kpp, ogrn, ogrnip, snils, bik, account"},
  };
  for (const IdCase& c : cases) {
    const json r = check_one(c.value);
    EXPECT_EQ(r.at("kind"), c.kind) << c.value;
    EXPECT_EQ(r.at("valid"), c.valid) << c.value;
    EXPECT_EQ(r.at("detail"), c.detail) << c.value;
    // The value comes back as received, with the hyphens and spaces that are dropped for checking.
    EXPECT_EQ(r.at("value"), c.value);
  }
}

TEST(ValidateIds, GivenKindChecksLengthAndDigits) {
  const IdCase cases[] = {
      {"770708389", "inn", false, "ИНН — 10 цифр у организации или 12 у физического лица и ИП, здесь 9"},
      {"77070838\u201393", "inn", false, "ИНН состоит только из цифр"},
      {"77360100", "kpp", false, "КПП — 9 знаков, здесь 8"},
      {"7736ЖЖ001", "kpp", false, "КПП: 4 цифры, 2 цифры или заглавные латинские буквы, 3 цифры"},
      {"7736ЖЖ0012", "kpp", false, "КПП — 9 знаков, здесь 10"},
      {"04452522", "bik", false, "БИК — 9 цифр, здесь 8"},
      {"04452522x", "bik", false, "БИК состоит только из цифр"},
      {"144525225", "bik", false, "БИК российского банка начинается с 04"},
      {"1122334459", "snils", false, "СНИЛС — 11 цифр, здесь 10"},
      {"102770013219", "ogrn", false, "ОГРН — 13 цифр, здесь 12"},
      {"1027700132195", "ogrnip", false, "ОГРНИП — 15 цифр, здесь 13"},
      {"1O27700132195", "ogrn", false, "ОГРН состоит только из цифр"},
      {"7707083893", "INN", false, "Неизвестный вид реквизита «INN»: inn, kpp, ogrn, ogrnip, snils, bik, account"},
      {"7707083893", " inn", false, "Неизвестный вид реквизита « inn»: inn, kpp, ogrn, ogrnip, snils, bik, account"},
  };
  for (const IdCase& c : cases) {
    const json r = check_one(c.value, {{"kind", c.kind}});
    // The kind is echoed even when it is unknown.
    EXPECT_EQ(r.at("kind"), c.kind) << c.value;
    EXPECT_EQ(r.at("valid"), c.valid) << c.value;
    EXPECT_EQ(r.at("detail"), c.detail) << c.value;
  }
}

TEST(ValidateIds, Normalisation) {
  // Spaces, the no-break space, the tab and the ASCII hyphen are removed. The minus sign U+2212
  // below is kept, so that value is no longer all digits and its kind stays unknown.
  const json r = check_one(" 77-07 083\u00A0893\t");
  EXPECT_EQ(r.at("normalized"), "7707083893");
  EXPECT_EQ(r.at("kind"), "inn");
  EXPECT_EQ(r.at("valid"), true);
  const json dash = check_one("7707\u2212083893");
  EXPECT_EQ(dash.at("normalized"), "7707\u2212083893");
  EXPECT_EQ(dash.at("kind"), "unknown");
}

TEST(ValidateIds, NumbersLoseLeadingZeros) {
  const json r = check_one(json(11223344595));
  EXPECT_EQ(r.at("value"), "11223344595");
  EXPECT_EQ(r.at("valid"), true);
  // As a number, 00146075800 loses its two leading zeros. Nine digits remain, and they are
  // reported as too short, not padded.
  const json zero = check_one(json(146075800), {{"kind", "snils"}});
  EXPECT_EQ(zero.at("detail"), "СНИЛС — 11 цифр, здесь 9");
}

// The bik is json so that a case can pass text, a number or nothing; null means the argument is
// left out.
struct AccountCase {
  const char* account;
  json bik;
  bool valid;
  const char* detail;
};

TEST(ValidateIds, AccountsAgainstBik) {
  const char* need_bik = "Для проверки счёта нужен БИК банка (аргумент bik, 9 цифр)";
  // The key check puts three digits before the account, weights the 23 digits 7, 1, 3 in turn and
  // needs a sum ending in 0. For 40702810238000001234 the prefix is 225, the end of the БИК, and
  // the sum is 31 + 149 = 180. For the treasury account it is 025, giving 17 + 173 = 190; with 988
  // it would be 268. The bik argument is trimmed at the ends, but an inner space makes it
  // unusable, and a number has lost its leading zero.
  const AccountCase cases[] = {
      {"30101810400000000225", "044525225", true, "Счёт (корреспондентский) соответствует БИК: ключ сходится"},
      {"40702810238000001234", "044525225", true, "Счёт (расчётный) соответствует БИК: ключ сходится"},
      {"40702810238000001234", " 044525225\n", true, "Счёт (расчётный) соответствует БИК: ключ сходится"},
      {"40702810238000001234", json(44525225), false, need_bik},
      {"40702810338000001234", "044525225", false,
       "Счёт (расчётный) не соответствует БИК: ключ не сходится — проверьте номер счёта или БИК"},
      {"30101810500000000225", "044525225", false,
       "Счёт (корреспондентский) не соответствует БИК: ключ не сходится — проверьте номер счёта или БИК"},
      // The single treasury account, keyed by "0" and the 5th and 6th digits of a treasury БИК.
      {"40102810545370000003", "004525988", true, "Счёт (расчётный) соответствует БИК: ключ сходится"},
      {"40102810545370000003", "044525988", false,
       "Счёт (расчётный) не соответствует БИК: ключ не сходится — проверьте номер счёта или БИК"},
      {"40702810238000001234", "0445 25225", false, need_bik},
      {"40702810238000001234", "04452522", false, need_bik},
      {"40702810238000001234", json(), false, need_bik},
      {"4070281023800000123", "044525225", false, "Номер счёта — 20 цифр, здесь 19"},
      {"4070281023800000123x", "044525225", false, "Номер счёта состоит только из цифр"},
  };
  for (const AccountCase& c : cases) {
    json args = {{"value", c.account}, {"kind", "account"}};
    // Leaves the key out altogether, to test a missing argument and not an explicit null.
    if (!c.bik.is_null()) args["bik"] = c.bik;
    const auto reply = validate_ids(args);
    ASSERT_TRUE(reply.has_value());
    const json& r = reply->at("results").at(0);
    EXPECT_EQ(r.at("valid"), c.valid) << c.account << " " << c.bik;
    EXPECT_EQ(r.at("detail"), c.detail) << c.account << " " << c.bik;
  }
  // Detected as an account without a БИК.
  EXPECT_EQ(check_one("30101810400000000225").at("detail"), need_bik);
}

TEST(ValidateIds, ValuesCountsAndOrder) {
  // The boolean, the null and the object are skipped without an error, and value is appended after
  // the list. Four items remain: 7707083893, 123, 044525225 and x, of which the first and third
  // are valid.
  const auto reply = validate_ids(
      {{"values", {"7707083893", 123, true, nullptr, "044525225", json::object()}}, {"value", "x"}, {"kind", "auto"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at("checked"), 4);
  EXPECT_EQ(reply->at("valid"), 2);
  const json& results = reply->at("results");
  EXPECT_EQ(results[0].at("value"), "7707083893");
  EXPECT_EQ(results[1].at("value"), "123");
  EXPECT_EQ(results[3].at("value"), "x");
  // Object keys are written in sorted order, so detail comes first.
  EXPECT_EQ(results[0].dump().substr(0, 10), R"({"detail":)");

  // A blank kind means detection, as "auto" does, although " inn" with a leading space is refused.
  const auto blank_kind = validate_ids({{"value", "7707083893"}, {"kind", "  "}});
  ASSERT_TRUE(blank_kind.has_value());
  EXPECT_EQ(blank_kind->at("results")[0].at("kind"), "inn");
}

TEST(ValidateIds, NoValueIsAToolError) {
  const char* message = "Нужен реквизит: value или массив values";
  // The tool fails as a whole when nothing is left to check: no arguments, an empty list, only
  // booleans, or arguments that are not an object.
  EXPECT_EQ(validate_ids(json::object()).error(), message);
  EXPECT_EQ(validate_ids({{"values", json::array()}}).error(), message);
  EXPECT_EQ(validate_ids({{"values", {true}}, {"value", false}}).error(), message);
  EXPECT_EQ(validate_ids(json::array({"7707083893"})).error(), message);
  // An unusable value beside a good list is ignored and not counted.
  const auto with_bool = validate_ids({{"values", {"7707083893"}}, {"value", true}});
  ASSERT_TRUE(with_bool.has_value());
  EXPECT_EQ(with_bool->at("checked"), 1);
}

}  // namespace
}  // namespace nivora::ru
