// Money amounts in hundredths: reading, spelling in Russian words and writing as numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivora::ru {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// An amount from a JSON number or string, as a signed count of hundredths.
std::expected<std::int64_t, std::string> read_amount_arg(const nlohmann::json& value);

// Reads "1 234,50", "1,234,567.89", "1 234,50 руб.", "5 р. 50 коп.", "−5" and the like.
std::expected<std::int64_t, std::string> parse_amount_text(std::string_view text);

// Lower-case Russian words for n; feminine chooses "одна"/"две" in the units group.
std::string number_words(std::uint64_t n, bool feminine);

// Index 0, 1 or 2 of the noun form (one, few, many) that goes with n.
int plural_class(std::uint64_t n);

// a div b truncated toward zero, plus 1 when twice the remainder is at least b (b > 0).
int128 div_round_half_up(int128 a, int128 b);

// Hundredths as the JSON number whole.fraction (20000 -> 200.0, -50 -> -0.5).
nlohmann::json money_value(int128 hundredths);

// "whole.ff" with a minus sign kept also for a zero whole part ("-0.50").
std::string plain_amount_text(std::int64_t hundredths);

// Russian number text with digit groups and a decimal comma; decimals 0 to 2, extra digits cut off.
std::string format_number_ru(std::int64_t hundredths, int decimals, std::string_view separator);

}  // namespace nivora::ru
