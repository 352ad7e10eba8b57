// Reading dates in the forms people and tools write them, and writing them back.
#include "ru-office/dates.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "base/text.hpp"

namespace nivora::ru {
namespace {

// Reads dates by trying fixed patterns in turn, and supplies the ISO text, weekday name and day
// arithmetic used elsewhere. match fills a Fields value and accepts it only if the whole text fits
// and names a real calendar day, so to_date needs no checks. A time of day is validated there and
// then dropped. The first pattern that fits wins.
struct Fields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Reads one to max_digits ASCII digits at text[pos].
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t max_digits) {
  // pos moves past the digits taken and stays put when there are none. Callers ask for at most
  // four digits, so value cannot overflow.
  std::size_t taken = 0;
  int value = 0;
  while (pos < text.size() && taken < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++taken;
  }
  if (taken == 0) return std::nullopt;
  return value;
}

// Matches the whole text against a pattern of %Y, %m, %d, %H, %M, %S and literal characters.
std::optional<Fields> match(std::string_view text, std::string_view pattern) {
  Fields f;
  bool has_time = false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      if (pos >= text.size() || text[pos] != pattern[i]) return std::nullopt;
      ++pos;
      continue;
    }
    // Steps onto the letter after "%", so a pattern must not end with a bare "%".
    const char field = pattern[++i];
    // The widths are upper limits, so "5.9.2026" is read as well as "05.09.2026".
    const auto value = read_digits(text, pos, field == 'Y' ? 4 : 2);
    if (!value) return std::nullopt;
    switch (field) {
      case 'Y':
        f.year = *value;
        break;
      case 'm':
        f.month = static_cast<unsigned>(*value);
        break;
      case 'd':
        f.day = static_cast<unsigned>(*value);
        break;
      case 'H':
        f.hour = static_cast<unsigned>(*value);
        has_time = true;
        break;
      case 'M':
        f.minute = static_cast<unsigned>(*value);
        break;
      default:
        f.second = static_cast<unsigned>(*value);
        break;
    }
  }
  // Refuses trailing text. This is why "2026-09-05T14:30:00" fails the plain date pattern and goes
  // on to the one with a time.
  if (pos != text.size()) return std::nullopt;
  const Date date{std::chrono::year{f.year}, std::chrono::month{f.month}, std::chrono::day{f.day}};
  // Rejects days such as 31 February, and a month or day of zero.
  if (!date.ok()) return std::nullopt;
  if (has_time && (f.hour > 23 || f.minute > 59 || f.second > 59)) return std::nullopt;
  return f;
}

Date to_date(const Fields& f) {
  return Date{std::chrono::year{f.year}, std::chrono::month{f.month}, std::chrono::day{f.day}};
}

}  // namespace

std::expected<Date, std::string> parse_date_any(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  // A failed pattern costs nothing: "05.09.2026" gives year 5 under the first one, stops at the
  // point and moves on. With slashes the day comes first, so 05/09/2026 is 5 September.
  for (const std::string_view pattern : {"%Y-%m-%d", "%d.%m.%Y", "%d/%m/%Y", "%Y-%m-%dT%H:%M:%S"}) {
    if (const auto f = match(trimmed, pattern)) return to_date(*f);
  }
  std::string spaced(trimmed);
  for (char& c : spaced) {
    if (c == 'T') c = ' ';
  }
  if (const auto f = match(spaced, "%Y-%m-%d %H:%M:%S")) return to_date(*f);
  return std::unexpected("Дата «" + std::string(text) + "» не распознана: нужен формат 2026-09-05 или 05.09.2026");
}

std::string format_date_iso(Date date) {
  std::array<char, 32> buf{};
  // Zero padding fixes the positions for years of up to four digits; format_date cuts the text by
  // those positions.
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf.data();
}

std::string weekday_name(Date date) {
  static constexpr std::array<const char*, 7> names = {"понедельник", "вторник", "среда",      "четверг",
                                                       "пятница",     "суббота", "воскресенье"};
  // ISO numbering runs from 1 for Monday to 7 for Sunday, hence the minus 1 for the index.
  return names[std::chrono::weekday{std::chrono::sys_days{date}}.iso_encoding() - 1];
}

Date add_days(Date date, long days) {
  // Counting in sys_days carries across months and years: 2026-02-28 plus 1 is 2026-03-01. A
  // negative count goes back.
  return Date{std::chrono::sys_days{date} + std::chrono::days{days}};
}

}  // namespace nivora::ru
