// The business_days and vacation_period tools over the production calendar.
#include <cstdlib>

#include "ru-office/calendar.hpp"
#include "ru-office/tools.hpp"

namespace nivora::ru {
namespace {

using namespace std::chrono;

// Answers questions about working days and vacations by walking the calendar one day at a time
// with day_kind and statutory_holiday. The two public tools check argument types, parse the date
// texts and pass the values to a builder for one day, a shift by working days, an inclusive period
// or a vacation. Both tools reach compute_vacation, so the vacation count has a single
// implementation. Nothing is stored between calls, and a failure travels back as a Russian text in
// the unexpected side of ToolResult.
int year_of(Date d) {
  return static_cast<int>(d.year());
}

nlohmann::json reason_json(const DayKind& kind) {
  return kind.reason ? nlohmann::json(*kind.reason) : nlohmann::json(nullptr);
}

// A whole JSON number within the signed 64-bit range; fractions and strings do not count.
std::optional<std::int64_t> whole_number(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values.
  // Without the limit check, a value above INT64_MAX would turn negative in the cast; here it
  // counts as absent.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The result points into obj, so obj must outlive it. A missing key and a value of another type
// both give null.
const std::string* string_arg(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A date that is already working is returned unchanged, so day_reply can show the same day as date
// and next_working_day.
Date next_working_day(Date d) {
  while (!day_kind(d).working) d = add_days(d, 1);
  return d;
}

ToolResult day_reply(Date date) {
  const DayKind kind = day_kind(date);
  return nlohmann::json{{"calendar", calendar_info(year_of(date))},
                        {"date", format_date_iso(date)},
                        {"next_working_day", format_date_iso(next_working_day(date))},
                        {"reason", reason_json(kind)},
                        {"shortened", kind.shortened},
                        {"weekday", weekday_name(date)},
                        {"working", kind.working}};
}

ToolResult shift_reply(Date from, std::int64_t add) {
  // The range check must precede the negation below, which would overflow for the smallest 64-bit
  // value. It also bounds the day-by-day loop.
  if (add < -3660 || add > 3660) return std::unexpected("add_days — не больше 3660 рабочих дней");
  const long step = add < 0 ? -1 : 1;
  std::int64_t left = add < 0 ? -add : add;
  Date d = from;
  while (left > 0) {
    // The step comes before the test, so the start day itself is not counted. From Friday
    // 2026-09-04 with add 1, Saturday and Sunday leave left at 1 and Monday 2026-09-07 brings it
    // to 0. With add 0 the start date comes back even if it is a day off.
    d = add_days(d, step);
    if (day_kind(d).working) --left;
  }
  return nlohmann::json{{"add_days", add},
                        {"calendar", calendar_info(year_of(d))},
                        {"date", format_date_iso(d)},
                        {"from", format_date_iso(from)},
                        {"weekday", weekday_name(d)}};
}

ToolResult period_reply(Date from, const std::string& to_text) {
  const auto to = parse_date_any(to_text);
  if (!to) return std::unexpected(to.error());
  const auto span = (sys_days{*to} - sys_days{from}).count();
  if (span < 0) return std::unexpected("Дата to раньше даты from");
  if (span > 3660) return std::unexpected("Интервал больше десяти лет");

  int working = 0;
  int shortened = 0;
  nlohmann::json holidays = nlohmann::json::array();
  for (Date d = from; sys_days{d} <= sys_days{*to}; d = add_days(d, 1)) {
    const DayKind kind = day_kind(d);
    if (kind.working) {
      ++working;
      // Shortened days are a subset: each one is already counted in working.
      if (kind.shortened) ++shortened;
      continue;
    }
    const bool weekend = weekday{sys_days{d}}.iso_encoding() >= 6;
    // Plain weekends would swamp the list, so only days off with another reason, or on a weekday,
    // are kept. A weekend day can carry a holiday name in years without a decree, such as Saturday
    // 2027-05-01, and is then listed.
    if (weekend && kind.reason == "Выходной") continue;
    holidays.push_back({{"date", format_date_iso(d)}, {"reason", reason_json(kind)}});
  }
  return nlohmann::json{{"calendar", calendar_info(year_of(from))},
                        {"calendar_days", span + 1},
                        {"from", format_date_iso(from)},
                        {"holidays", holidays},
                        {"shortened_days", shortened},
                        {"to", format_date_iso(*to)},
                        {"working_days", working}};
}

}  // namespace

// Counts calendar days but skips statutory holidays, which lengthen the vacation; weekends and
// transferred days off use it up. Seven days from 2026-06-08 count 8 to 11 June, skip 12 June,
// count 13 to 15 June, and return to work falls on 16 June.
ToolResult compute_vacation(Date from, std::int64_t days) {
  if (days < 1 || days > 366) return std::unexpected("days — от 1 до 366 календарных дней");
  nlohmann::json excluded = nlohmann::json::array();
  std::int64_t remaining = days;
  Date d = from;
  for (;; d = add_days(d, 1)) {
    if (const auto holiday = statutory_holiday(d)) {
      excluded.push_back({{"date", format_date_iso(d)}, {"reason", *holiday}});
      continue;
    }
    // The break leaves d on the last counted day, since the loop's own add_days is not run again.
    if (--remaining == 0) break;
  }
  const Date last = d;
  const Date back = next_working_day(add_days(last, 1));
  nlohmann::json calendar = {{"transfers_known", has_transfer_decree(year_of(last))}, {"year", year_of(last)}};
  if (!has_transfer_decree(year_of(last))) {
    calendar["note"] = "Постановления о переносах выходных на этот год ещё нет: праздники учтены, переносы — нет";
  }
  return nlohmann::json{{"calendar", calendar},
                        {"from", format_date_iso(from)},
                        {"holidays_excluded", excluded},
                        {"last_day", format_date_iso(last)},
                        {"last_day_weekday", weekday_name(last)},
                        {"return_to_work", format_date_iso(back)},
                        {"return_weekday", weekday_name(back)},
                        {"vacation_days", days}};
}

ToolResult vacation_period(const nlohmann::json& args) {
  // Arguments that are not an object are read as an empty one and so end in the missing from
  // error. The local copy also keeps the string pointers taken from it valid.
  const nlohmann::json obj = args.is_object() ? args : nlohmann::json::object();
  const std::string* from_text = string_arg(obj, "from");
  if (from_text == nullptr) return std::unexpected("Нужна дата начала отпуска from");
  const auto from = parse_date_any(*from_text);
  if (!from) return std::unexpected(from.error());
  const auto days = whole_number(obj, "days");
  if (!days) return std::unexpected("Нужно число календарных дней отпуска days");
  return compute_vacation(*from, *days);
}

// When several arguments are given, the first usable one decides: date, then vacation_days, then
// add_days, then to. A fraction or a string in vacation_days or add_days counts as absent, so the
// next form is tried.
ToolResult business_days(const nlohmann::json& args) {
  const nlohmann::json obj = args.is_object() ? args : nlohmann::json::object();
  if (const std::string* date_text = string_arg(obj, "date")) {
    const auto date = parse_date_any(*date_text);
    if (!date) return std::unexpected(date.error());
    return day_reply(*date);
  }
  const std::string* from_text = string_arg(obj, "from");
  if (from_text == nullptr) return std::unexpected("Нужна дата from (или date)");
  const auto from = parse_date_any(*from_text);
  if (!from) return std::unexpected(from.error());
  if (const auto days = whole_number(obj, "vacation_days")) return compute_vacation(*from, *days);
  if (const auto add = whole_number(obj, "add_days")) return shift_reply(*from, *add);
  const std::string* to_text = string_arg(obj, "to");
  if (to_text == nullptr) return std::unexpected("Нужна дата to или число add_days");
  return period_reply(*from, *to_text);
}

}  // namespace nivora::ru
