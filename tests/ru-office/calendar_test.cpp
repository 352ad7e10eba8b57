// Tests of the date reader and the production calendar.
#include <gtest/gtest.h>

#include "ru-office/calendar.hpp"
#include "ru-office/dates.hpp"

namespace nivora::ru {
namespace {

using namespace std::chrono;

// Builds the date without checking it, so cases must pass real calendar dates; impossible ones
// such as 30 February go to parse_date_any as text.
Date ymd(int y, unsigned m, unsigned d) {
  return Date{year{y}, month{m}, day{d}};
}

// Seven spellings must give the same date. Outer white space is trimmed, no-break and em spaces
// included, and day and month may have one digit. With dots or slashes the day comes first, so
// 05/09/2026 is 5 September, not 9 May. A time with seconds is accepted and dropped.
TEST(ParseDateAny, AcceptsTheCommonForms) {
  const Date expected = ymd(2026, 9, 5);
  for (const char* text : {"2026-09-05", " 05.09.2026 ", "5.9.2026", "05/09/2026", "2026-09-05T14:30:00",
                           "2026-09-05 14:30:00", "\u00A02026-9-5\u2003"}) {
    const auto parsed = parse_date_any(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(ParseDateAny, RefusesOtherTextsQuotingTheArgumentAsReceived) {
  // Near misses: slashes with the year first, hour 25, minute 60, days and months that do not
  // exist, a five-digit or two-digit year, trailing text, a time without seconds, and a lower-case
  // t.
  for (const char* text :
       {"2026/09/05", "2026-09-05T25:00:00", "2026-09-05T12:60:00", "2026-02-30", "31.04.2026", "2026-13-01",
        "20261-01-01", "2026-09-05x", "", "05.09.26 г.", "2026-09-05T14:30", "2026-09-05t14:30:00"}) {
    const auto parsed = parse_date_any(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), std::string("Дата «") + text + "» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  }
  // Outer spaces are ignored when reading but must still appear in the error, which quotes the
  // argument untrimmed.
  EXPECT_EQ(parse_date_any(" 2026/09/05 ").error(),
            "Дата « 2026/09/05 » не распознана: нужен формат 2026-09-05 или 05.09.2026");
}

TEST(ParseDateAny, LeapDays) {
  EXPECT_TRUE(parse_date_any("29.02.2024").has_value());
  EXPECT_FALSE(parse_date_any("29.02.2025").has_value());
  // 1900 divides by 100 but not by 400, so it has no 29 February; 2000 divides by 400 and has one.
  EXPECT_FALSE(parse_date_any("29.02.1900").has_value());
  EXPECT_TRUE(parse_date_any("2000-02-29").has_value());
}

TEST(DateTexts, IsoFormatAndWeekdays) {
  EXPECT_EQ(format_date_iso(ymd(2026, 9, 5)), "2026-09-05");
  // The year is padded to four digits.
  EXPECT_EQ(format_date_iso(ymd(33, 1, 2)), "0033-01-02");
  EXPECT_EQ(weekday_name(ymd(2026, 9, 5)), "суббота");
  EXPECT_EQ(weekday_name(ymd(2026, 9, 7)), "понедельник");
  EXPECT_EQ(weekday_name(ymd(2026, 9, 6)), "воскресенье");
}

// In these cases a day off has a reason, and so does a Saturday worked under a transfer. Ordinary
// and shortened working days have nullopt.
struct DayCase {
  Date date;
  bool working;
  bool shortened;
  std::optional<std::string> reason;
};

TEST(DayKind, DecreeYearsAndGeneralRule) {
  // The two kinds of year name a holiday on a weekend differently. Under a decree the weekend
  // wins: Sunday 23 February 2025 is "Выходной". Without one the holiday wins: Sunday 9 May 2027
  // is "День Победы", and the Monday after it is off as a moved holiday.
  const DayCase cases[] = {
      // 2025 decree.
      {ymd(2025, 5, 2), false, false, "Перенос с 4 января"},
      {ymd(2025, 1, 4), false, false, "Выходной"},
      {ymd(2025, 2, 23), false, false, "Выходной"},
      {ymd(2025, 11, 1), true, true, "Рабочая суббота по переносу"},
      {ymd(2025, 11, 3), false, false, "Перенос с 1 ноября"},
      {ymd(2025, 3, 7), true, true, std::nullopt},
      {ymd(2025, 12, 31), false, false, "Перенос с 5 января"},
      {ymd(2025, 1, 7), false, false, "Рождество Христово"},
      {ymd(2025, 1, 9), true, false, std::nullopt},
      // 2026 decree.
      {ymd(2026, 4, 30), true, true, std::nullopt},
      {ymd(2026, 12, 31), false, false, "Перенос с 4 января"},
      {ymd(2026, 1, 9), false, false, "Перенос с 3 января"},
      {ymd(2026, 3, 9), false, false, "Перенос с 8 марта"},
      {ymd(2026, 3, 8), false, false, "Выходной"},
      {ymd(2026, 11, 3), true, true, std::nullopt},
      {ymd(2026, 3, 7), false, false, "Выходной"},
      // Years without a decree.
      {ymd(2027, 3, 8), false, false, "Международный женский день"},
      {ymd(2027, 2, 23), false, false, "День защитника Отечества"},
      {ymd(2027, 5, 10), false, false, "Перенос праздника с 09.05"},
      {ymd(2027, 6, 14), false, false, "Перенос праздника с 12.06"},
      {ymd(2027, 6, 15), true, false, std::nullopt},
      {ymd(2027, 1, 2), false, false, "Новогодние каникулы"},
      {ymd(2029, 1, 1), false, false, "Новогодние каникулы"},
      // New Year holidays on a weekend are moved by decree only, never to the Monday.
      {ymd(2034, 1, 9), true, false, std::nullopt},
      {ymd(2028, 1, 10), true, false, std::nullopt},
      // 1 May 2027 is a Saturday: Monday 3 May is off.
      {ymd(2027, 5, 3), false, false, "Перенос праздника с 01.05"},
      {ymd(2027, 5, 4), true, false, std::nullopt},
      // 23 February 2030 is a Saturday, so Monday the 25th is off.
      {ymd(2030, 2, 25), false, false, "Перенос праздника с 23.02"},
      {ymd(2027, 5, 9), false, false, "День Победы"},
      {ymd(2027, 5, 11), true, false, std::nullopt},
  };
  for (const DayCase& c : cases) {
    const DayKind kind = day_kind(c.date);
    EXPECT_EQ(kind.working, c.working) << format_date_iso(c.date);
    EXPECT_EQ(kind.shortened, c.shortened) << format_date_iso(c.date);
    EXPECT_EQ(kind.reason, c.reason) << format_date_iso(c.date);
  }
}

TEST(DayKind, NoShortenedDaysWithoutDecree) {
  // The loop ends by equality, so it relies on add_days landing exactly on 1 January 2028. It
  // covers working days before a holiday too, such as Monday 22 February 2027.
  for (Date d = ymd(2027, 1, 1); d != ymd(2028, 1, 1); d = add_days(d, 1)) {
    EXPECT_FALSE(day_kind(d).shortened) << format_date_iso(d);
  }
}

TEST(StatutoryHoliday, AnyYear) {
  EXPECT_EQ(statutory_holiday(ymd(1999, 1, 8)), "Новогодние каникулы");
  EXPECT_EQ(statutory_holiday(ymd(2031, 1, 7)), "Рождество Христово");
  EXPECT_EQ(statutory_holiday(ymd(2025, 11, 4)), "День народного единства");
  EXPECT_EQ(statutory_holiday(ymd(2025, 1, 9)), std::nullopt);
  // 2 May 2025 is a day off only by transfer, which day_kind reports; this function knows nothing
  // of transfers.
  EXPECT_EQ(statutory_holiday(ymd(2025, 5, 2)), std::nullopt);
}

TEST(CalendarInfo, StatusBlocks) {
  // Comparing dumped text works because nlohmann::json writes object keys in sorted order. The
  // note appears only for the year whose transfers are unknown.
  EXPECT_EQ(calendar_info(2026).dump(), R"({"transfers_known":true,"year":2026})");
  EXPECT_EQ(calendar_info(2025).dump(), R"({"transfers_known":true,"year":2025})");
  EXPECT_EQ(
      calendar_info(2027).dump(),
      R"({"note":"Постановление о переносах на этот год в сборке нет: учтены выходные и праздники ТК РФ с )"
      R"(переносом на понедельник; уточните по производственному календарю","transfers_known":false,"year":2027})");
}

}  // namespace
}  // namespace nivora::ru
