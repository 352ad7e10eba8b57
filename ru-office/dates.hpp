// The system's one date reader and the date texts shared by the tools.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace nivora::ru {

using Date = std::chrono::year_month_day;

// Reads 2026-09-05, 05.09.2026, 05/09/2026, 2026-09-05T14:30:00 or 2026-09-05 14:30:00
// (surrounding white space allowed; a time of day is checked and dropped).
// Fails with a Russian text that quotes the argument as received.
std::expected<Date, std::string> parse_date_any(std::string_view text);

// "%Y-%m-%d".
std::string format_date_iso(Date date);

// Lower-case Russian weekday name, "понедельник" to "воскресенье".
std::string weekday_name(Date date);

// The date moved by a number of days.
Date add_days(Date date, long days);

}  // namespace nivora::ru
