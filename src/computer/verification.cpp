// Action verification: 120 ms after the action, and once more 300 ms later when nothing moved.
#include "src/computer/verification.hpp"

#include <cstring>

#include "src/computer/window_records.hpp"

namespace nivora::computer {

using namespace std::chrono_literals;

namespace {

// Sizes are compared before bytes, so a resized window counts as changed at once and memcmp only
// ever runs over two buffers of equal length.
bool differs(const ActionSnapshot& before, const CapturedArea& now) {
  if (static_cast<std::int64_t>(now.pixel_width) != before.pixel_width ||
      static_cast<std::int64_t>(now.pixel_height) != before.pixel_height || now.pixels.size() != before.pixels.size()) {
    return true;
  }
  return std::memcmp(now.pixels.data(), before.pixels.data(), now.pixels.size()) != 0;
}

}  // namespace

// Either failed step gives no snapshot; verify_action_effect then still reports window and cursor
// but makes no comparison.
std::optional<ActionSnapshot> active_window_entry(const Services& services) {
  auto window = foreground_window_info(services);
  if (!window) return std::nullopt;
  auto captured = capture_window(services, window->window_id);
  if (!captured) return std::nullopt;
  return ActionSnapshot{window->window_id, static_cast<std::int32_t>(captured->pixel_width),
                        static_cast<std::int32_t>(captured->pixel_height), std::move(captured->pixels)};
}

Json verify_action_effect(const Services& services, const std::optional<ActionSnapshot>& snapshot) {
  services.wait(120ms);
  const auto window = foreground_window_info(services);
  Json observation = Json::object();
  observation["active_window"] = window ? window_info_json(*window) : Json(nullptr);
  const double scale = dpi_scale(services);
  const auto cursor = services.screen != nullptr ? services.screen->pointer() : std::nullopt;
  // Pixels become scaled units, the same division window_info applies to bounds: x = 300 at scale
  // 1.5 is reported as 200.
  observation["cursor"] = cursor ? Json{{"x", cursor->x / scale}, {"y", cursor->y / scale}} : Json(nullptr);
  // Frames are comparable only within one window. Leaving here without window_changed means "not
  // compared", which callers must keep apart from false.
  if (!snapshot || !window || window->window_id != snapshot->window_id) return observation;
  auto again = capture_window(services, window->window_id);
  if (!again) return observation;
  bool changed = differs(*snapshot, *again);
  // A slow program may not have redrawn after 120 ms, so an equal frame gets a second look, again
  // against the frame from before the action.
  if (!changed) {
    services.wait(300ms);
    again = capture_window(services, window->window_id);
    if (!again) return observation;
    changed = differs(*snapshot, *again);
  }
  observation["window_changed"] = changed;
  if (!changed) observation["note"] = std::string(kUnchangedNote);
  return observation;
}

}  // namespace nivora::computer
