// Shortest round-trip decimals through std::to_chars.
#include "src/wake_word/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nivora::wake_word {

namespace {

template <class F>
std::string shortest(F value, std::chars_format format) {
  // Room enough for what the callers pass: the float 1e-45 written fixed takes 47 characters, and
  // debug_form sends doubles below 1e-4 or from 1e16 on to the scientific form. to_chars writes no
  // terminator, so result.ptr marks the end.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

template <class F>
std::string non_finite(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string debug_form(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  const F magnitude = std::fabs(value);
  // Zero is kept out of the exponent branch and comes out as "0.0".
  if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
    std::string text = shortest(value, std::chars_format::scientific);  // "5e-06"
    const auto e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    // to_chars pads the exponent to two digits: "5e-06" gives "-06" here, which becomes "6" and is
    // joined again as "5e-6".
    if (negative || exponent.starts_with('+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.erase(0, 1);
    return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = shortest(value, std::chars_format::fixed);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string plain_float(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  return shortest(value, std::chars_format::fixed);
}

std::string debug_float(double value) {
  return debug_form(value);
}
std::string debug_float(float value) {
  return debug_form(value);
}

nlohmann::json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Widening 0.85F directly would keep its binary error; reading "0.85" back gives the double
  // nearest to 0.85.
  return std::strtod(shortest(value, std::chars_format::general).c_str(), nullptr);
}

}  // namespace nivora::wake_word
