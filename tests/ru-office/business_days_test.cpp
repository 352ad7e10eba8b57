// Tests of the business_days and vacation_period tools.
#include <gtest/gtest.h>

#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using json = nlohmann::json;

// Checks the Russian working calendar through the JSON replies of two tools. business_days chooses
// its mode by the keys given: date describes one day, from with to counts a period, from with
// add_days shifts by working days, and from with vacation_days computes a leave. vacation_period
// computes the leave directly. The expected dates rest on the transfers known for 2025 and 2026
// and on general rules for 2027, so a change to that data changes these tables. The message below
// quotes its input, so it fits only tests that pass 2026/01/01.
const char* kBadDate = "Дата «2026/01/01» не распознана: нужен формат 2026-09-05 или 05.09.2026";

TEST(BusinessDays, DayMode) {
  // A Saturday made working by a transfer counts as a working day, so next_working_day is the day
  // itself.
  const auto saturday = business_days({{"date", "2025-11-01"}});
  ASSERT_TRUE(saturday.has_value());
  EXPECT_EQ(*saturday, json::parse(R"({"calendar":{"transfers_known":true,"year":2025},"date":"2025-11-01",
        "next_working_day":"2025-11-01","reason":"Рабочая суббота по переносу","shortened":true,
        "weekday":"суббота","working":true})"));

  // date takes precedence, and the unreadable from beside it causes no error.
  const auto new_year = business_days({{"date", "01.01.2026"}, {"from", "garbage"}});
  ASSERT_TRUE(new_year.has_value());
  EXPECT_EQ(new_year->at("working"), false);
  EXPECT_EQ(new_year->at("reason"), "Новогодние каникулы");
  // 9 January is a transferred day off and 10 and 11 January are a weekend, so work resumes on the
  // 12th.
  EXPECT_EQ(new_year->at("next_working_day"), "2026-01-12");
  EXPECT_EQ(new_year->at("weekday"), "четверг");

  const auto wednesday = business_days({{"date", "2026-09-09"}});
  ASSERT_TRUE(wednesday.has_value());
  // On an ordinary working day the reason key is present but null.
  EXPECT_TRUE(wednesday->at("reason").is_null());
  EXPECT_EQ(wednesday->at("next_working_day"), "2026-09-09");

  const auto later = business_days({{"date", "2027-12-31"}});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->at("calendar").at("transfers_known"), false);
  EXPECT_EQ(later->at("next_working_day"), "2027-12-31");

  // A bad date is an error even next to a valid from; the tool does not fall back to another mode.
  EXPECT_EQ(business_days({{"date", "2026/01/01"}, {"from", "2026-01-01"}}).error(), kBadDate);
}

struct PeriodCase {
  const char* from;
  const char* to;
  int calendar_days;
  int working_days;
  int shortened_days;
};

TEST(BusinessDays, PeriodCounts) {
  // Both ends count, so a period of one day has one calendar day. January 2026 has 15 working
  // days, three full weeks from the 12th to the 30th. The last row crosses the year and uses both
  // calendars: 29 and 30 December and 12 January are working, 31 December is not.
  const PeriodCase cases[] = {
      {"2025-01-01", "2025-12-31", 365, 247, 5}, {"2026-01-01", "2026-12-31", 365, 247, 4},
      {"2026-01-01", "2026-01-31", 31, 15, 0},   {"2026-09-09", "2026-09-09", 1, 1, 0},
      {"2025-12-29", "2026-01-12", 15, 3, 0},
  };
  for (const PeriodCase& c : cases) {
    const auto reply = business_days({{"from", c.from}, {"to", c.to}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->at("calendar_days"), c.calendar_days) << c.from;
    EXPECT_EQ(reply->at("working_days"), c.working_days) << c.from;
    EXPECT_EQ(reply->at("shortened_days"), c.shortened_days) << c.from;
  }
}

TEST(BusinessDays, PeriodListsHolidaysButNotWeekends) {
  const auto reply = business_days({{"from", "2026-01-01"}, {"to", "2026-01-31"}});
  ASSERT_TRUE(reply.has_value());
  // 3 and 4 January are holidays too, but they fall on a weekend in a year with known transfers
  // and are left out. vacation_period does list them.
  EXPECT_EQ(reply->at("holidays"), json::parse(R"([
        {"date":"2026-01-01","reason":"Новогодние каникулы"},{"date":"2026-01-02","reason":"Новогодние каникулы"},
        {"date":"2026-01-05","reason":"Новогодние каникулы"},{"date":"2026-01-06","reason":"Новогодние каникулы"},
        {"date":"2026-01-07","reason":"Рождество Христово"},{"date":"2026-01-08","reason":"Новогодние каникулы"},
        {"date":"2026-01-09","reason":"Перенос с 3 января"}])"));

  // Holidays on a weekend in a year without a decree are listed with their names.
  const auto general = business_days({{"from", "2027-05-01"}, {"to", "2027-05-10"}});
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(general->at("holidays"), json::parse(R"([
        {"date":"2027-05-01","reason":"Праздник Весны и Труда"},
        {"date":"2027-05-03","reason":"Перенос праздника с 01.05"},
        {"date":"2027-05-09","reason":"День Победы"},
        {"date":"2027-05-10","reason":"Перенос праздника с 09.05"}])"));
}

TEST(BusinessDays, PeriodIntoAnotherYearKeepsTheCalendarOfFrom) {
  const auto reply = business_days({{"from", "2026-12-30"}, {"to", "2027-01-11"}});
  ASSERT_TRUE(reply.has_value());
  // The calendar block describes the year of from, although 11 of the 13 days lie in 2027.
  EXPECT_EQ(reply->at("calendar"), json::parse(R"({"transfers_known":true,"year":2026})"));
  // 30 December, then 11 January 2027 (1-8 January are holidays, 9-10 the weekend).
  EXPECT_EQ(reply->at("working_days"), 2);
}

TEST(BusinessDays, PeriodLimits) {
  // The limit applies to the difference between the dates. Ten years from 2020-01-01 are 3653 days
  // with three leap days, and seven more reach 3660 on 8 January.
  EXPECT_TRUE(business_days({{"from", "2020-01-01"}, {"to", "2030-01-08"}}).has_value());  // 3660 days
  EXPECT_EQ(business_days({{"from", "2020-01-01"}, {"to", "2030-01-09"}}).error(), "Интервал больше десяти лет");
  EXPECT_EQ(business_days({{"from", "2026-01-02"}, {"to", "2026-01-01"}}).error(), "Дата to раньше даты from");
  EXPECT_EQ(business_days({{"from", "2026-01-01"}, {"to", "2026/01/01"}}).error(), kBadDate);
}

// calendar_year is the year of the resulting date, not of from.
struct ShiftCase {
  const char* from;
  json add;
  const char* date;
  int calendar_year;
};

TEST(BusinessDays, ShiftByWorkingDays) {
  // The starting day is not counted, and a shift of 0 returns it even when it is a Sunday. From 1
  // January 2026, 247 steps end on 30 December, matching the 247 working days counted for that
  // year above, and one more lands on 11 January 2027.
  const ShiftCase cases[] = {
      {"2025-12-30", 1, "2026-01-12", 2026},   {"2026-01-12", -1, "2025-12-30", 2025},
      {"2026-01-04", 0, "2026-01-04", 2026},   {"2025-10-31", 1, "2025-11-01", 2025},
      {"2025-11-01", 1, "2025-11-05", 2025},   {"2026-01-01", 247, "2026-12-30", 2026},
      {"2026-01-01", 248, "2027-01-11", 2027},
  };
  for (const ShiftCase& c : cases) {
    const auto reply = business_days({{"from", c.from}, {"add_days", c.add}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->at("date"), c.date) << c.from << " " << c.add;
    EXPECT_EQ(reply->at("add_days"), c.add);
    EXPECT_EQ(reply->at("from"), c.from);
    EXPECT_EQ(reply->at("calendar").at("year"), c.calendar_year);
  }
  // Parsed text stores 1 as an unsigned number, while the table's int values are signed; both
  // kinds must be accepted.
  const auto parsed = business_days(json::parse(R"({"from":"2025-12-30","add_days":1})"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("date"), "2026-01-12");
  const auto sunday = business_days({{"from", "2026-01-04"}, {"add_days", 0}});
  EXPECT_EQ(sunday->at("weekday"), "воскресенье");
}

TEST(BusinessDays, ShiftLimitsAndModeChoice) {
  EXPECT_TRUE(business_days({{"from", "2026-01-01"}, {"add_days", 3660}}).has_value());
  EXPECT_TRUE(business_days({{"from", "2026-01-01"}, {"add_days", -3660}}).has_value());
  // These are whole numbers within the signed 64-bit range, so they get the limit error. INT64_MIN
  // has no positive counterpart, so its size cannot be checked by negating it.
  for (const json& add : {json(3661), json(-3661), json(INT64_MIN), json(UINT64_MAX / 2)}) {
    EXPECT_EQ(business_days({{"from", "2026-01-01"}, {"add_days", add}}).error(),
              "add_days — не больше 3660 рабочих дней");
  }
  // Fractions, strings and numbers beyond 64 bits count as absent.
  for (const json& add : {json(2.5), json("2"), json(UINT64_MAX)}) {
    EXPECT_EQ(business_days({{"from", "2026-01-01"}, {"add_days", add}}).error(), "Нужна дата to или число add_days");
  }
  EXPECT_EQ(business_days(json::object()).error(), "Нужна дата from (или date)");
  // A date given as a number counts as missing, not as badly written.
  EXPECT_EQ(business_days({{"date", 20260101}}).error(), "Нужна дата from (или date)");
  EXPECT_EQ(business_days({{"from", "2026/01/01"}, {"add_days", 1}}).error(), kBadDate);

  // vacation_days takes precedence over add_days.
  const auto vacation = business_days({{"from", "2026-01-01"}, {"vacation_days", 14}, {"add_days", 3}});
  ASSERT_TRUE(vacation.has_value());
  EXPECT_EQ(vacation->at("last_day"), "2026-01-22");
  EXPECT_EQ(business_days({{"from", "2026-01-01"}, {"vacation_days", 0}}).error(),
            "days — от 1 до 366 календарных дней");
}

TEST(VacationPeriod, NewYearHolidaysLengthenTheLeave) {
  const auto reply = vacation_period({{"from", "2026-01-01"}, {"days", 14}});
  ASSERT_TRUE(reply.has_value());
  // The eight holidays do not use up leave, so the 14 days run from 9 to 22 January. The
  // transferred day off on the 9th and the weekends do count as leave.
  EXPECT_EQ(*reply, json::parse(R"({"calendar":{"transfers_known":true,"year":2026},"from":"2026-01-01",
        "holidays_excluded":[
          {"date":"2026-01-01","reason":"Новогодние каникулы"},{"date":"2026-01-02","reason":"Новогодние каникулы"},
          {"date":"2026-01-03","reason":"Новогодние каникулы"},{"date":"2026-01-04","reason":"Новогодние каникулы"},
          {"date":"2026-01-05","reason":"Новогодние каникулы"},{"date":"2026-01-06","reason":"Новогодние каникулы"},
          {"date":"2026-01-07","reason":"Рождество Христово"},{"date":"2026-01-08","reason":"Новогодние каникулы"}],
        "last_day":"2026-01-22","last_day_weekday":"четверг","return_to_work":"2026-01-23",
        "return_weekday":"пятница","vacation_days":14})"));
}

// back is the first working day after last_day, and excluded is the number of holidays that
// lengthened the leave.
struct VacationCase {
  const char* from;
  int days;
  const char* last_day;
  const char* back;
  std::size_t excluded;
};

TEST(VacationPeriod, Cases) {
  // In the first row 2 to 7 March give six days, the 8th is skipped, and the 9th is the seventh.
  // In the last row 366 leave days plus 22 holidays, 14 in 2026 and 8 in January 2027, span 388
  // days and end on 2027-01-23.
  const VacationCase cases[] = {
      {"2026-03-02", 7, "2026-03-09", "2026-03-10", 1},  {"2025-12-17", 14, "2025-12-30", "2026-01-12", 0},
      {"2027-05-01", 28, "2027-05-30", "2027-05-31", 2}, {"2025-04-28", 14, "2025-05-13", "2025-05-14", 2},
      {"2026-01-09", 1, "2026-01-09", "2026-01-12", 0},  {"2026-01-01", 366, "2027-01-23", "2027-01-25", 22},
  };
  for (const VacationCase& c : cases) {
    const auto reply = vacation_period({{"from", c.from}, {"days", c.days}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->at("last_day"), c.last_day) << c.from;
    EXPECT_EQ(reply->at("return_to_work"), c.back) << c.from;
    EXPECT_EQ(reply->at("holidays_excluded").size(), c.excluded) << c.from;
  }
  const auto may = vacation_period({{"from", "2027-05-01"}, {"days", 28}});
  EXPECT_EQ(may->at("last_day_weekday"), "воскресенье");
  EXPECT_EQ(may->at("holidays_excluded")[0], json::parse(R"({"date":"2027-05-01","reason":"Праздник Весны и Труда"})"));
  // The note appears for a year without known transfers; the full reply for 2026 above has none.
  EXPECT_EQ(may->at("calendar"),
            json::parse(R"({"note":"Постановления о переносах выходных на этот год ещё нет: )"
                        R"(праздники учтены, переносы — нет","transfers_known":false,"year":2027})"));
  const auto december = vacation_period({{"from", "2025-12-17"}, {"days", 14}});
  // The calendar year stays 2025 although the return to work falls in 2026.
  EXPECT_EQ(december->at("calendar").at("year"), 2025);
}

TEST(VacationPeriod, Errors) {
  for (const json& days : {json(0), json(-5), json(367)}) {
    EXPECT_EQ(vacation_period({{"from", "2026-01-01"}, {"days", days}}).error(), "days — от 1 до 366 календарных дней");
  }
  // Values that are not whole numbers count as missing, unlike whole numbers out of range, which
  // get the limit message.
  for (const json& days : {json(14.5), json("14"), json(nullptr)}) {
    EXPECT_EQ(vacation_period({{"from", "2026-01-01"}, {"days", days}}).error(),
              "Нужно число календарных дней отпуска days");
  }
  EXPECT_EQ(vacation_period({{"days", 14}}).error(), "Нужна дата начала отпуска from");
  EXPECT_EQ(vacation_period({{"from", 20260101}, {"days", 14}}).error(), "Нужна дата начала отпуска from");
  EXPECT_EQ(vacation_period({{"from", "2026/01/01"}, {"days", 14}}).error(), kBadDate);
}

}  // namespace
}  // namespace nivora::ru
