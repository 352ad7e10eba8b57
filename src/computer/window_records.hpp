// Top-level windows as the agent sees them: records, listing, finding an id again (also after the
// program re-created its window under a new id) and bringing a window to the front.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/failure.hpp"
#include "src/computer/geometry.hpp"

namespace nivora::computer {

struct WindowInfo {
  std::uint64_t handle = 0;
  std::string app;
  std::optional<std::string> title;
  Rect bounds;  // points
  std::uint32_t window_id = 0;
  std::uint32_t pid = 0;
  std::int32_t layer = 0;  // 1 for a window without a title or a helper window
  bool on_screen = true;
};

// A platform description at the scale.
[[nodiscard]] WindowInfo window_info(const platform::WindowInfo& window, double scale);
[[nodiscard]] Json window_info_json(const WindowInfo& window);

// The window in front, described at the current scale.
[[nodiscard]] std::optional<WindowInfo> foreground_window_info(const Services& services);
// The windows of the current desktop in the system's order.
[[nodiscard]] std::vector<WindowInfo> enum_top_windows(const Services& services);
// The handle of the first managed window with this id.
[[nodiscard]] std::optional<std::uint64_t> hwnd_for_id(const Services& services, std::uint32_t window_id);
// The platform description of one handle, when it is on the current desktop.
[[nodiscard]] std::optional<platform::WindowInfo> describe_handle(const Services& services, std::uint64_t handle);

// Every window ever listed, by id, so that an id the model holds can be matched to its successor.
class WindowRegistry {
 public:
  static constexpr std::size_t kLimit = 512;
  struct Remembered {
    std::string app;
    std::optional<std::string> title;
    std::uint32_t pid = 0;
  };
  void record(std::span<const WindowInfo> windows);
  [[nodiscard]] std::optional<Remembered> find(std::uint32_t window_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Remembered> entries_;
};
// The process-wide registry.
[[nodiscard]] WindowRegistry& window_registry();

// Lists and remembers.
[[nodiscard]] std::vector<WindowInfo> window_list_entries(const Services& services,
                                                          WindowRegistry& registry = window_registry());

struct ResolvedWindow {
  WindowInfo window;
  std::optional<std::string> note;
};
[[nodiscard]] std::expected<ResolvedWindow, base::Failure> resolve_window_id(
    std::uint32_t window_id, std::span<const WindowInfo> listed, const WindowRegistry& registry = window_registry());
struct ReidentifiedWindow {
  std::uint32_t window_id = 0;
  std::optional<std::string> note;
};
[[nodiscard]] std::optional<ReidentifiedWindow> try_resolve_window_id(const Services& services,
                                                                      std::uint32_t window_id);
[[nodiscard]] bool window_still_open(const Services& services, std::uint32_t window_id);

// `lower_text` is already lower-cased; empty matches every window.
[[nodiscard]] bool window_matches_text(std::string_view lower_text, const WindowInfo& window);

// Restores, raises and focuses the window, then naps 40 ms.
[[nodiscard]] std::expected<void, base::Failure> focus_window_sequence(const Services& services,
                                                                       const WindowInfo& window);

[[nodiscard]] std::string window_not_found_message(std::uint32_t window_id);
[[nodiscard]] std::string hex_id(std::uint64_t id);

}  // namespace nivora::computer
