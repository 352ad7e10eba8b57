// Reading, writing and checking `wake-word.json`.
#include "src/wake_word/settings.hpp"

#include <cmath>

#include "base/files.hpp"
#include "src/wake_word/numbers.hpp"
#include "src/wake_word/strict_json.hpp"
#include "tools/data_folder.hpp"

namespace nivora::wake_word {

namespace {

using Json = nlohmann::json;

// A key's position here is also its `case` number in read_field and its place in the array form,
// so reordering or inserting a key means changing that switch too and alters how stored arrays are
// read. The "at most 5" error text repeats the count by hand.
constexpr const char* kKeys[] = {"enabled", "deviceId", "sensitivity", "logInferences", "thresholdOverride"};

// Stores one value into the field that `index` selects, or returns the error text and leaves that
// field as it was. `index` must be a position in kKeys, since the error text looks the key up
// there.
std::optional<std::string> read_field(WakeWordSettings& s, std::size_t index, const Json& v) {
  auto wrong = [&](const char* expected) {
    return std::optional<std::string>("invalid type: " + describe_json_value(v) + ", expected " + expected + " for `" +
                                      kKeys[index] + "`");
  };
  switch (index) {
    case 0:
      if (!v.is_boolean()) return wrong("a boolean");
      s.enabled = v.get<bool>();
      return std::nullopt;
    case 1:
      if (v.is_null())
        s.device_id.reset();
      else if (v.is_string())
        s.device_id = v.get<std::string>();
      else
        return wrong("a string or null");
      return std::nullopt;
    case 2:
      // Only an integer without a sign that fits a byte passes. 300 and -5 fall through to
      // "invalid value", because they are integers out of range, while 50.0 is a floating point
      // number and ends as "invalid type", even though its value is whole.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) {
        s.sensitivity = static_cast<std::uint8_t>(v.get<std::uint64_t>());
        return std::nullopt;
      }
      if (v.is_number_integer()) {
        return std::optional<std::string>("invalid value: " + describe_json_value(v) +
                                          ", expected u8 for `sensitivity`");
      }
      return wrong("u8");
    case 3:
      if (!v.is_boolean()) return wrong("a boolean");
      s.log_inferences = v.get<bool>();
      return std::nullopt;
    default:
      // Index 4, the threshold. Integers are taken as well as fractions, and the range is not
      // judged here: threshold_problem does that separately, so 7 reads without an error.
      if (v.is_null())
        s.threshold_override.reset();
      else if (v.is_number())
        s.threshold_override = static_cast<float>(v.get<double>());
      else
        return wrong("f32 or null");
      return std::nullopt;
  }
}

}  // namespace

std::expected<WakeWordSettings, std::string> read_wake_word_settings(const Json& value) {
  WakeWordSettings settings;
  if (value.is_array()) {
    if (value.size() > std::size(kKeys)) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 5 values");
    }
    // A short array fills the leading fields and leaves the rest at their defaults: [true, null]
    // enables the detector, clears the device and keeps sensitivity at 50.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto problem = read_field(settings, i, value[i])) return std::unexpected(*problem);
    }
    return settings;
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + describe_json_value(value) + ", expected struct WakeWordSettings");
  }
  // Walks the table rather than the object, which is how unknown keys go unnoticed. When several
  // values are wrong, the one earliest in kKeys is reported, whatever their order in the file.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) continue;
    if (auto problem = read_field(settings, i, *it)) return std::unexpected(*problem);
  }
  return settings;
}

nlohmann::ordered_json settings_json(const WakeWordSettings& s) {
  // The ordered variant keeps insertion order, so the order of these assignments is the order of
  // keys in the file; the plain json type would sort them by name.
  nlohmann::ordered_json out;
  out["enabled"] = s.enabled;
  out["deviceId"] = s.device_id ? nlohmann::ordered_json(*s.device_id) : nlohmann::ordered_json(nullptr);
  out["sensitivity"] = s.sensitivity;
  out["logInferences"] = s.log_inferences;
  // Widening 0.7F to double would print 0.699999988079071, so the float goes through float_json to
  // keep the short form.
  out["thresholdOverride"] = s.threshold_override ? nlohmann::ordered_json(float_json(*s.threshold_override))
                                                  : nlohmann::ordered_json(nullptr);
  return out;
}

std::string serialize_wake_word_settings(const WakeWordSettings& settings) {
  return settings_json(settings).dump(2);
}

WakeWordSettings load_wake_word_settings_file(const std::filesystem::path& path) {
  const auto bytes = base::read_whole_file(path);
  // Each failure on the way gives the same defaults, so a caller cannot tell a missing file from a
  // broken one.
  if (!bytes) return {};
  auto doc = StrictDocument::parse(*bytes);
  if (!doc) return {};
  auto settings = read_wake_word_settings(doc->root());
  return settings ? *settings : WakeWordSettings{};
}

std::expected<void, std::string> save_wake_word_settings(const std::filesystem::path& path,
                                                         const WakeWordSettings& settings) {
  if (auto written = base::write_file_durably(path, serialize_wake_word_settings(settings)); !written) {
    return std::unexpected(base::os_error_text(written.error()));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> wake_word_settings_path() {
  auto base = tools::config_home();
  if (!base) return std::unexpected(std::string("не найдена папка настроек"));
  return *base / "com.nivora.app" / "wake-word.json";
}

std::optional<std::string> threshold_problem(const WakeWordSettings& settings) {
  if (!settings.threshold_override) return std::nullopt;
  const float x = *settings.threshold_override;
  // Both ends of the range are accepted. An infinite or NaN value fails the finite test and is
  // reported like any number out of range, such as 0.49.
  if (std::isfinite(x) && x >= 0.5F && x <= 0.9999F) return std::nullopt;
  return "Порог " + plain_float(x) + " вне диапазона 0.5–0.9999";
}

}  // namespace nivora::wake_word
