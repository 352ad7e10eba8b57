// The Russian production calendar: working days, shortened days and days off with their reasons.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ru-office/dates.hpp"

namespace nivora::ru {

struct DayKind {
  std::optional<std::string> reason;  // why the day is off, or why a Saturday works
  bool working = false;
  bool shortened = false;  // a pre-holiday working day, one hour shorter
};

// True for the years whose government transfer decree is built in (2025 and 2026).
bool has_transfer_decree(int year);

DayKind day_kind(Date date);

// Name of the statutory holiday on that month and day, in any year.
std::optional<std::string> statutory_holiday(Date date);

// {"year", "transfers_known"} plus "note" for a year without a built-in decree.
nlohmann::json calendar_info(int year);

}  // namespace nivora::ru
