// The user's wake-word settings: `wake-word.json` in the shell's configuration folder, and the same
// record as the pages exchange it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nivora::wake_word {

struct WakeWordSettings {
  bool enabled = false;
  std::optional<std::string> device_id;  // a microphone's id; none: the system's default input
  std::uint8_t sensitivity = 50;         // read up to 255, kept within 0..100 when applied
  bool log_inferences = false;
  std::optional<float> threshold_override;
  bool operator==(const WakeWordSettings&) const = default;
};

// Lenient reading: missing keys take their defaults, unknown keys are skipped, the five values may
// come as an array in table order. A wrong type or a sensitivity above 255 is an error text.
[[nodiscard]] std::expected<WakeWordSettings, std::string> read_wake_word_settings(const nlohmann::json& value);

// {enabled, deviceId, sensitivity, logInferences, thresholdOverride} in this order.
[[nodiscard]] nlohmann::ordered_json settings_json(const WakeWordSettings& settings);

// The file's text: pretty-printed with two spaces, keys in table order, shortest numbers.
[[nodiscard]] std::string serialize_wake_word_settings(const WakeWordSettings& settings);

// Missing, unreadable or invalid (a key given twice among them): the defaults, and the file is left alone.
[[nodiscard]] WakeWordSettings load_wake_word_settings_file(const std::filesystem::path& path);

// Writes through `wake-word.json.tmp`, flushed to disk, then renamed over the file; the parent
// folders are created. The system's error text on failure.
[[nodiscard]] std::expected<void, std::string> save_wake_word_settings(const std::filesystem::path& path,
                                                                       const WakeWordSettings& settings);

// `$XDG_CONFIG_HOME/com.nivora.app/wake-word.json`; an error text without a configuration folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> wake_word_settings_path();

// "Порог {x} вне диапазона 0.5–0.9999" when the override is not a finite number within the range.
[[nodiscard]] std::optional<std::string> threshold_problem(const WakeWordSettings& settings);

}  // namespace nivora::wake_word
