// The Russian business helper tools: JSON arguments in, JSON data or a Russian error text out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ru-office/dates.hpp"

namespace nivora::ru {

using ToolResult = std::expected<nlohmann::json, std::string>;

// Checks ИНН, КПП, БИК, СНИЛС, ОГРН, ОГРНИП and bank accounts.
ToolResult validate_ids(const nlohmann::json& args);

// Day kind, shift by working days, period statistics or vacation by the production calendar.
ToolResult business_days(const nlohmann::json& args);

// Annual leave in calendar days with the statutory holidays inside it not counted.
ToolResult vacation_period(const nlohmann::json& args);

// A money amount in Russian words.
ToolResult amount_in_words(const nlohmann::json& args);

// VAT taken out of an amount or added on top.
ToolResult vat_calc(const nlohmann::json& args);

// Exact evaluation of an arithmetic expression with six decimal places.
ToolResult calc(const nlohmann::json& args);

// A date, number, money amount or full name written the Russian way.
ToolResult format_ru(const nlohmann::json& args);

// The leave computation shared by vacation_period and business_days.
ToolResult compute_vacation(Date from, std::int64_t days);

// Requisite text without white space and ASCII hyphens.
std::string normalize_requisite(std::string_view value);

}  // namespace nivora::ru
