// What the floating panel remembers between runs: capture visibility and its place per monitor.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivora::desktop {

// The panel's corner as fractions of its monitor's full bounds (logical pixels behind both).
struct NormalizedPosition {
  double x = 0;
  double y = 0;
  bool operator==(const NormalizedPosition&) const = default;
};

struct PanelPrefs {
  bool show_in_capture = false;
  std::map<std::string, NormalizedPosition> positions;  // by monitor key
  bool operator==(const PanelPrefs&) const = default;
};

// The JSON object {showInCapture, positions: {key: {x, y}}} in that key order.
[[nodiscard]] nlohmann::ordered_json panel_prefs_json(const PanelPrefs& prefs);
// `panel.json` as written: pretty-printed with two spaces, no final line break.
[[nodiscard]] std::string serialize_panel_prefs(const PanelPrefs& prefs);
// The reading rules: missing keys take their defaults, unknown keys are ignored; a duplicate key,
// a wrong type, a position without x or y, trailing text or invalid UTF-8 make the whole text unreadable.
[[nodiscard]] std::optional<PanelPrefs> parse_panel_prefs(std::string_view text);

// `$XDG_CONFIG_HOME/<identifier>/panel.json` (or ~/.config/...); none without a usable folder.
[[nodiscard]] std::optional<std::filesystem::path> default_panel_prefs_path();

// The process-wide cache over the file: read at most once, written on every change. Never fails.
class PanelPrefsStore {
 public:
  explicit PanelPrefsStore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  [[nodiscard]] PanelPrefs load();
  void save(const PanelPrefs& prefs);

 private:
  std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::optional<PanelPrefs> cache_;
};

}  // namespace nivora::desktop
