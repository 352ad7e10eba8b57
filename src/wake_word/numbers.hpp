// How the wake word writes its numbers: the shortest decimal that reads back to the same value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nivora::wake_word {

// A 32-bit float as the shortest decimal without exponent; "NaN", "inf", "-inf" when not finite.
[[nodiscard]] std::string plain_float(float value);
// A float in the debug form of the metadata messages: shortest, always with a fractional part
// ("80.0"), in exponent form below 1e-4 or from 1e16 on ("1e-10", "5e-6").
[[nodiscard]] std::string debug_float(double value);
[[nodiscard]] std::string debug_float(float value);
// A 32-bit float as a JSON number that prints as its shortest decimal (0.85, not 0.8500000238418579).
[[nodiscard]] nlohmann::json float_json(float value);

}  // namespace nivora::wake_word
