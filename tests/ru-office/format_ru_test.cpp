// Tests of the format_ru tool.
#include <gtest/gtest.h>

#include "ru-office/amount.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using json = nlohmann::json;

constexpr const char* kNb = "\u00A0";

// Turns each underscore into a no-break space, so expected texts show where one must stand. The
// search restarts from the beginning and still ends, because the replacement holds no underscore.
// An expected text therefore cannot contain a real underscore.
std::string nb(std::string text) {
  for (std::size_t at = text.find('_'); at != std::string::npos; at = text.find('_')) text.replace(at, 1, kNb);
  return text;
}

// Folds success and failure into one string, so a single comparison covers both. The prefix keeps
// an error from passing for a formatted text.
std::string formatted(const json& args) {
  const auto reply = format_ru(args);
  if (!reply) return "error: " + reply.error();
  return reply->at("formatted").get<std::string>();
}

TEST(FormatRu, Dates) {
  const auto reply = format_ru({{"kind", "date"}, {"value", "2026-09-05"}});
  ASSERT_TRUE(reply.has_value());
  // Compares the whole reply, so an extra or missing key fails as well.
  EXPECT_EQ(
      *reply,
      json({{"formatted", nb("5 сентября 2026_г.")}, {"iso", "2026-09-05"}, {"kind", "date"}, {"weekday", "суббота"}}));
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", "2026-09-05"}, {"nbsp", false}}), "5 сентября 2026 г.");
  // Only a boolean false turns no-break spaces off; the number 0 leaves them on.
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", "2026-09-05"}, {"nbsp", 0}}), nb("5 сентября 2026_г."));
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", "2026-09-05T10:00:00"}, {"style", "short"}}), "05.09.2026");
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", "5.1.2026"}, {"style", "iso"}}), "2026-01-05");
  // Style names are case-sensitive: "ISO" is not refused but gives the default long form.
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", "31.12.2025"}, {"style", "ISO"}}), nb("31 декабря 2025_г."));
  // A number is turned into text and then fails as a date, while a boolean is refused for its
  // type.
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", 2026}}),
            "error: Дата «2026» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  EXPECT_EQ(formatted({{"kind", "date"}, {"value", true}}), "error: Дата должна быть строкой");
}

// The value field is the amount with a dot and two decimals, whatever the decimals argument says;
// formatted uses underscores for no-break spaces.
struct AmountCase {
  json args;
  const char* formatted;
  const char* value;
};

TEST(FormatRu, NumbersAndMoney) {
  // Extra digits are cut, not rounded: 1234.99 with one decimal gives 1 234,9 and with none 1 234.
  // Without decimals, a whole number shows no fraction and money shows two digits. Unusable
  // decimals (5, -1, 1.5) leave money at two digits, and a currency that is not a string falls
  // back to ₽. The longest amounts are the ends of the int64 range counted in kopecks. The
  // formatted text carries the minus sign U+2212, the value an ASCII hyphen.
  const AmountCase cases[] = {
      {{{"kind", "number"}, {"value", 1234567.5}}, "1_234_567,50", "1234567.50"},
      {{{"kind", "number"}, {"value", 1000}}, "1_000", "1000.00"},
      {{{"kind", "number"}, {"value", 999}}, "999", "999.00"},
      {{{"kind", "number"}, {"value", -1234}}, "\u22121_234", "-1234.00"},
      {{{"kind", "number"}, {"value", "0,5"}, {"decimals", 0}}, "0", "0.50"},
      {{{"kind", "number"}, {"value", "-0,5"}}, "\u22120,50", "-0.50"},
      {{{"kind", "number"}, {"value", 1234.99}, {"decimals", 1}}, "1_234,9", "1234.99"},
      {{{"kind", "number"}, {"value", 1234.99}, {"decimals", 0}}, "1_234", "1234.99"},
      {{{"kind", "number"}, {"value", "92233720368547758.07"}}, "92_233_720_368_547_758,07", "92233720368547758.07"},
      {{{"kind", "number"}, {"value", "-92233720368547758.08"}},
       "\u221292_233_720_368_547_758,08",
       "-92233720368547758.08"},
      {{{"kind", "number"}, {"value", 1234}, {"nbsp", false}}, "1 234", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}}, "1_234,00_₽", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}, {"currency", "руб."}}, "1_234,00_руб.", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}, {"decimals", 0}}, "1_234_₽", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}, {"decimals", 5}}, "1_234,00_₽", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}, {"decimals", -1}}, "1_234,00_₽", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}, {"decimals", 1.5}}, "1_234,00_₽", "1234.00"},
      {{{"kind", "money"}, {"value", 1234}, {"currency", 5}}, "1_234,00_₽", "1234.00"},
      {{{"kind", "money"}, {"value", "1 234,56 руб."}, {"nbsp", false}}, "1 234,56 ₽", "1234.56"},
      {{{"kind", "money"}, {"value", "1 234,56 ₽"}}, "1_234,56_₽", "1234.56"},
  };
  for (const AmountCase& c : cases) {
    const auto reply = format_ru(c.args);
    // Stops before the reply is dereferenced. The streamed error() is evaluated only on failure,
    // so it is not asked of a result that holds a value.
    ASSERT_TRUE(reply.has_value()) << c.args.dump() << ": " << reply.error();
    EXPECT_EQ(reply->at("formatted"), nb(c.formatted)) << c.args.dump();
    EXPECT_EQ(reply->at("value"), c.value) << c.args.dump();
    EXPECT_EQ(reply->at("kind"), c.args.at("kind")) << c.args.dump();
  }
  // Arguments as they arrive from a tool call, parsed from JSON text.
  EXPECT_EQ(formatted(json::parse(R"({"kind":"money","value":1234.5,"decimals":0})")), nb("1_234_₽"));
  EXPECT_EQ(formatted(json::parse(R"({"kind":"number","value":1234.5,"decimals":1})")), nb("1_234,5"));
  // This is 2^64 - 1, which does not fit a signed 64-bit integer. It must count as too large and
  // give two digits; wrapped to -1 it would act like the negative value on the next line and print
  // "5".
  EXPECT_EQ(formatted(json::parse(R"({"kind":"number","value":5,"decimals":18446744073709551615})")), "5,00");
  EXPECT_EQ(formatted(json::parse(R"({"kind":"number","value":5,"decimals":-3})")), "5");
  EXPECT_EQ(formatted({{"kind", "money"}, {"value", "abc"}}), "error: Не удалось прочитать сумму из «abc»");
  EXPECT_EQ(formatted({{"kind", "number"}, {"value", nullptr}}), "error: Сумма должна быть числом или строкой");
}

TEST(FormatRu, FormatNumberRu) {
  // The first argument counts hundredths: 123456 is 1234.56. The second is the number of decimals,
  // the third the separator between thousands.
  EXPECT_EQ(format_number_ru(123456, 2, "."), "1.234,56");
  // The whole part is 0 here, so the sign has to come from the full amount.
  EXPECT_EQ(format_number_ru(-1, 2, " "), "\u22120,01");
  EXPECT_EQ(format_number_ru(0, 0, " "), "0");
  EXPECT_EQ(format_number_ru(100000000, 0, " "), "1 000 000");
  // The magnitude of INT64_MIN does not fit int64_t, so plain negation would overflow; the last
  // digits 08 show that it is handled exactly.
  EXPECT_EQ(format_number_ru(INT64_MIN, 2, ""), "\u221292233720368547758,08");
}

TEST(FormatRu, Initials) {
  const auto reply = format_ru({{"kind", "initials"}, {"value", "  иванов  пётр\tсергеевич "}});
  ASSERT_TRUE(reply.has_value());
  // The first word is the surname and keeps its case; the other words give capital initials,
  // Cyrillic ones included. Runs of spaces and tabs count as one separator.
  EXPECT_EQ(*reply, json({{"formatted", nb("иванов_П._С.")}, {"kind", "initials"}, {"surname", "иванов"}}));
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", "Иванов Пётр Сергеевич"}, {"order", "initials_first"}}),
            nb("П._С._Иванов"));
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", "Иванов Пётр Сергеевич"}, {"nbsp", false}}), "Иванов П. С.");
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", "Иванов пётр"}, {"order", "Initials_first"}}), nb("Иванов_П."));
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", "Смит"}}), "Смит");
  // No particles are recognised: "de" is taken as the surname and the other three words become
  // initials.
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", "de la fontaine jean"}}), nb("de_L._F._J."));
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", 123}}), "123");
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", "  "}}), "error: Пустое ФИО");
  EXPECT_EQ(formatted({{"kind", "initials"}, {"value", json::array()}}), "error: ФИО должно быть строкой");
}

TEST(FormatRu, ArgumentErrorsInOrder) {
  const char* need_kind = "error: Нужен kind: date, number, money или initials";
  EXPECT_EQ(formatted({{"value", 1}}), need_kind);
  EXPECT_EQ(formatted({{"kind", 1}, {"value", 1}}), need_kind);
  // Both the missing value and the unknown kind are wrong here. The value is reported first, so
  // "Date" is named only once a value is present.
  EXPECT_EQ(formatted({{"kind", "Date"}}), "error: Нужно значение value");
  EXPECT_EQ(formatted({{"kind", "Date"}, {"value", "2026-09-05"}}),
            "error: kind «Date» неизвестен: date, number, money или initials");
}

}  // namespace
}  // namespace nivora::ru
