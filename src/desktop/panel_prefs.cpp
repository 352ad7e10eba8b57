// panel.json: reading, writing and the process-wide cache.
#include "src/desktop/panel_prefs.hpp"

#include <set>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "tools/data_folder.hpp"

namespace nivora::desktop {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// True when no object of the text names a key twice (the JSON reader itself keeps the last one).
bool keys_unique(std::string_view text) {
  // One set of key names for each object still open, innermost last, so the same name in two
  // different objects is no duplicate: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open;
  bool unique = true;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) unique = false;
        break;
      default:
        break;
    }
    // Returning true keeps every value in the parse; the callback only watches and reports through
    // `unique`.
    return true;
  };
  const json parsed = json::parse(text, check, false);
  return unique && !parsed.is_discarded();
}

}  // namespace

ordered_json panel_prefs_json(const PanelPrefs& prefs) {
  ordered_json positions = ordered_json::object();
  // The map iterates in key order, so equal preferences always give the same text.
  for (const auto& [key, position] : prefs.positions) {
    ordered_json entry = ordered_json::object();
    entry["x"] = position.x;
    entry["y"] = position.y;
    positions[key] = std::move(entry);
  }
  ordered_json out = ordered_json::object();
  out["showInCapture"] = prefs.show_in_capture;
  out["positions"] = std::move(positions);
  return out;
}

std::string serialize_panel_prefs(const PanelPrefs& prefs) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 in a monitor key; the default
  // handler would throw here.
  return panel_prefs_json(prefs).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<PanelPrefs> parse_panel_prefs(std::string_view text) {
  // The reader refuses invalid UTF-8 and trailing text by itself.
  const json document = json::parse(text, nullptr, false);
  // The duplicate check comes last because it parses the text a second time.
  if (document.is_discarded() || !document.is_object() || !keys_unique(text)) return std::nullopt;
  PanelPrefs prefs;
  if (auto it = document.find("showInCapture"); it != document.end()) {
    // Only an absent key takes the default: a null or a 0 here rejects the whole text.
    if (!it->is_boolean()) return std::nullopt;
    prefs.show_in_capture = it->get<bool>();
  }
  if (auto it = document.find("positions"); it != document.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return std::nullopt;
      auto x = entry.find("x");
      auto y = entry.find("y");
      // Integers count as numbers too, so an x of 1 is read as 1.0; a quoted "1" is refused.
      if (x == entry.end() || y == entry.end() || !x->is_number() || !y->is_number()) return std::nullopt;
      prefs.positions[key] = NormalizedPosition{x->get<double>(), y->get<double>()};
    }
  }
  return prefs;
}

std::optional<std::filesystem::path> default_panel_prefs_path() {
  auto base = tools::config_home();
  if (!base) return std::nullopt;
  return *base / "com.nivora.app" / "panel.json";
}

PanelPrefs PanelPrefsStore::load() {
  std::lock_guard lock(mutex_);
  if (cache_) return *cache_;
  PanelPrefs prefs;
  if (path_) {
    if (auto text = base::read_whole_file(*path_)) {
      if (auto parsed = parse_panel_prefs(*text)) prefs = std::move(*parsed);
    }
  }
  // Defaults are cached as well, so a missing or unreadable file is not tried again by later
  // calls.
  cache_ = prefs;
  return prefs;
}

void PanelPrefsStore::save(const PanelPrefs& prefs) {
  {
    // The cache changes before the write, and also without a path, so load() returns the new value
    // even when nothing reaches the disk.
    std::lock_guard lock(mutex_);
    cache_ = prefs;
  }
  if (!path_) return;
  // A reader never sees half a file; one that cannot be written leaves the last one in place.
  (void)base::write_file_durably(*path_, serialize_panel_prefs(prefs));
}

}  // namespace nivora::desktop
