// Classification of calendar days by the decrees of 2025-2026 and the labour code's general rule.
#include "ru-office/calendar.hpp"

#include <array>
#include <cstdio>
#include <span>

namespace nivora::ru {
namespace {

using namespace std::chrono;

// Decides whether a date is working, shortened or off, and gives the reason. day_kind chooses the
// path by year: years with built-in tables are looked up there, and other years follow fixed
// holidays, weekends and a move to Monday. The year lists in has_transfer_decree, decree_of and
// shortened_of must agree, because a year enabled without its table would lose its weekday
// holidays. statutory_holiday uses no table, so it answers for any year.
struct DecreeDay {
  unsigned month;
  unsigned day;
  const char* reason;
};

constexpr const char* kNewYear = "Новогодние каникулы";
constexpr const char* kChristmas = "Рождество Христово";

// Lists days off that fall on weekdays. A holiday on a weekend is left to the weekend check, so
// Saturday 8 March 2025 is reported as a plain day off while its transfer, 13 June, has its own
// row.
constexpr std::array<DecreeDay, 15> kDecree2025 = {{
    {1, 1, kNewYear},
    {1, 2, kNewYear},
    {1, 3, kNewYear},
    {1, 6, kNewYear},
    {1, 7, kChristmas},
    {1, 8, kNewYear},
    {5, 1, "Праздник Весны и Труда"},
    {5, 2, "Перенос с 4 января"},
    {5, 8, "Перенос с 23 февраля"},
    {5, 9, "День Победы"},
    {6, 12, "День России"},
    {6, 13, "Перенос с 8 марта"},
    {11, 3, "Перенос с 1 ноября"},
    {11, 4, "День народного единства"},
    {12, 31, "Перенос с 5 января"},
}};

constexpr std::array<DecreeDay, 14> kDecree2026 = {{
    {1, 1, kNewYear},
    {1, 2, kNewYear},
    {1, 5, kNewYear},
    {1, 6, kNewYear},
    {1, 7, kChristmas},
    {1, 8, kNewYear},
    {1, 9, "Перенос с 3 января"},
    {2, 23, "День защитника Отечества"},
    {3, 9, "Перенос с 8 марта"},
    {5, 1, "Праздник Весны и Труда"},
    {5, 11, "Перенос с 9 мая"},
    {6, 12, "День России"},
    {11, 4, "День народного единства"},
    {12, 31, "Перенос с 4 января"},
}};

struct MonthDay {
  unsigned month;
  unsigned day;
};

// These rows take effect only for dates that decree_day_kind has not already classified as off.
constexpr std::array<MonthDay, 5> kShortened2025 = {{{3, 7}, {4, 30}, {5, 7}, {6, 11}, {11, 1}}};
constexpr std::array<MonthDay, 4> kShortened2026 = {{{4, 30}, {5, 8}, {6, 11}, {11, 3}}};

// An unknown year gives an empty span, so a loop over it simply finds nothing.
std::span<const DecreeDay> decree_of(int year) {
  if (year == 2025) return kDecree2025;
  if (year == 2026) return kDecree2026;
  return {};
}

std::span<const MonthDay> shortened_of(int year) {
  if (year == 2025) return kShortened2025;
  if (year == 2026) return kShortened2026;
  return {};
}

unsigned month_of(Date d) {
  return static_cast<unsigned>(d.month());
}
unsigned day_of(Date d) {
  return static_cast<unsigned>(d.day());
}

unsigned iso_weekday(Date d) {
  return weekday{sys_days{d}}.iso_encoding();
}

bool is_weekend(Date d) {
  return iso_weekday(d) >= 6;
}

// The labour code leaves the New Year holidays (1 to 8 January) that fall on a weekend
// to the government's decree; they never move to the Monday by the general rule.
bool moves_to_monday(Date d) {
  return statutory_holiday(d).has_value() && !(month_of(d) == 1 && day_of(d) <= 8);
}

DayKind day_off(std::string reason) {
  return DayKind{std::move(reason), false, false};
}

// The order of checks matters: table rows first, then the working Saturday, then weekends, and
// last the shortened days among what remains.
DayKind decree_day_kind(Date date, int year) {
  for (const DecreeDay& entry : decree_of(year)) {
    if (entry.month == month_of(date) && entry.day == day_of(date)) return day_off(entry.reason);
  }
  // Must come before the weekend check, which would otherwise report this Saturday as a day off.
  if (year == 2025 && month_of(date) == 11 && day_of(date) == 1) {
    return DayKind{"Рабочая суббота по переносу", true, true};
  }
  if (is_weekend(date)) return day_off("Выходной");
  bool shortened = false;
  for (const MonthDay& md : shortened_of(year)) {
    if (md.month == month_of(date) && md.day == day_of(date)) shortened = true;
  }
  return DayKind{std::nullopt, true, shortened};
}

std::string holiday_moved_reason(Date holiday) {
  std::array<char, 16> buf{};
  // Day before month with leading zeros: 8 March gives "08.03".
  std::snprintf(buf.data(), buf.size(), "%02u.%02u", day_of(holiday), month_of(holiday));
  return std::string("Перенос праздника с ") + buf.data();
}

DayKind general_day_kind(Date date) {
  // Checked before weekends, so a holiday on a Saturday or Sunday keeps its own name as the
  // reason.
  if (auto name = statutory_holiday(date)) return day_off(std::move(*name));
  if (is_weekend(date)) return day_off("Выходной");
  if (iso_weekday(date) == 1) {
    // A Monday looks back at Sunday and then Saturday, and the first holiday that may move makes
    // it a day off. Saturday 1 May 2027 gives Monday 3 May the reason "Перенос праздника с 01.05".
    for (const int back : {1, 2}) {
      const Date before = add_days(date, -back);
      if (before.year() == date.year() && moves_to_monday(before)) return day_off(holiday_moved_reason(before));
    }
  }
  return DayKind{std::nullopt, true, false};
}

}  // namespace

bool has_transfer_decree(int year) {
  return year == 2025 || year == 2026;
}

std::optional<std::string> statutory_holiday(Date date) {
  const unsigned m = month_of(date);
  const unsigned d = day_of(date);
  // Must precede the range test below, which also covers 7 January and would name it a New Year
  // day.
  if (m == 1 && d == 7) return kChristmas;
  if (m == 1 && d <= 8) return kNewYear;
  if (m == 2 && d == 23) return "День защитника Отечества";
  if (m == 3 && d == 8) return "Международный женский день";
  if (m == 5 && d == 1) return "Праздник Весны и Труда";
  if (m == 5 && d == 9) return "День Победы";
  if (m == 6 && d == 12) return "День России";
  if (m == 11 && d == 4) return "День народного единства";
  return std::nullopt;
}

DayKind day_kind(Date date) {
  const int year = static_cast<int>(date.year());
  // general_day_kind sets no shortened days, so in years without a decree shortened is false
  // throughout.
  return has_transfer_decree(year) ? decree_day_kind(date, year) : general_day_kind(date);
}

nlohmann::json calendar_info(int year) {
  nlohmann::json info = {{"year", year}, {"transfers_known", has_transfer_decree(year)}};
  if (!has_transfer_decree(year)) {
    info["note"] =
        "Постановление о переносах на этот год в сборке нет: учтены выходные и праздники ТК РФ с переносом на "
        "понедельник; уточните по производственному календарю";
  }
  return info;
}

}  // namespace nivora::ru
