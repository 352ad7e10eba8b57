// The cell model every spreadsheet tool works on: typed values, their two renderings, numbers written as text, column
// types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::tools::sheets {

using Json = nlohmann::json;

// The spreadsheet error values #DIV/0!, #N/A, #NAME?, #NULL!, #NUM!, #REF!, #VALUE!, #GETTING_DATA.
enum class ErrorKind : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// "Div0", "NA", …: the name a reply shows after "#".
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);
// The kind of an error text as a workbook stores it ("#DIV/0!", "#N/A", …); nothing for other texts.
[[nodiscard]] std::optional<ErrorKind> error_kind_from_text(std::string_view text);

// A calendar date and a time of day, without a time zone.
struct DateTime {
  std::int64_t days = 0;   // since 1970-01-01 (negative before)
  std::int64_t nanos = 0;  // of the day, 0 ≤ nanos < 86400·10⁹
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct CellError {
  ErrorKind kind;
  friend bool operator==(const CellError&, const CellError&) = default;
};

// Empty, number, text, boolean, date-time or error.
using CellValue = std::variant<std::monostate, double, std::string, bool, DateTime, CellError>;

[[nodiscard]] inline bool is_empty(const CellValue& v) {
  return std::holds_alternative<std::monostate>(v);
}
[[nodiscard]] inline const std::string* text_of(const CellValue& v) {
  return std::get_if<std::string>(&v);
}

// A text cell as the loaders store it: empty when blank after trimming, else the untrimmed text.
[[nodiscard]] CellValue text_cell(std::string text);

// Days since 1970-01-01 of a calendar date, and back.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

// A spreadsheet date serial to a date-time (1900 or 1904 system); nothing when out of range.
[[nodiscard]] std::optional<DateTime> serial_to_datetime(double serial, bool date1904);
// "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%d" read as a whole; nothing otherwise.
[[nodiscard]] std::optional<DateTime> parse_iso_datetime(std::string_view text);

// "%Y-%m-%d", with "T%H:%M:%S" when the time of day is not midnight.
[[nodiscard]] std::string format_cell_datetime(const DateTime& dt);
// A number as replies show it: whole numbers below 9e15 plainly, others rounded to 6 places, never in exponent form.
[[nodiscard]] std::string format_cell_number(double x);
// x rounded to 6 decimal places, halves away from zero.
[[nodiscard]] double round6(double x);

[[nodiscard]] std::string cell_text(const CellValue& value);
[[nodiscard]] Json cell_json(const CellValue& value);

// A number written as text with currency marks, group spaces and either decimal mark; nothing when it is not one.
[[nodiscard]] std::optional<double> parse_money(std::string_view text);

// The type of a column from its first `sample_size` rows: "number", "number_text", "date", "date_text", "text",
// "bool", "error", "mixed" or "empty".
[[nodiscard]] std::string classify_cell(const std::vector<std::vector<CellValue>>& rows, std::size_t column,
                                        std::size_t sample_size);

}  // namespace nivora::tools::sheets
