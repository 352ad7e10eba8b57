// The capture context: the last window of another program that was in front, kept by a tracker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/platform/foreground_window.hpp"

namespace nivora::context {

struct ForegroundWindow {
  std::string app_name;
  std::optional<std::string> window_title;
  std::uint32_t window_id = 0;
  bool still_open = true;
  bool operator==(const ForegroundWindow&) const = default;
};

// {appName, windowTitle (only when there is one), windowId, stillOpen}.
[[nodiscard]] nlohmann::ordered_json foreground_json(const ForegroundWindow& window);

inline constexpr std::string_view kForegroundEvent = "context://foreground";

// The managed state: one lock around the remembered window.
class ContextTracker {
 public:
  using Announce = std::function<void(const ForegroundWindow&)>;

  ContextTracker() = default;

  [[nodiscard]] std::optional<ForegroundWindow> current() const;

  // One look of the tracker thread, the `tick`-th since it started (counted modulo 256): remember
  // the window in front unless it is ours or a web-view host; on every fourth tick that remembered
  // nothing, check that the remembered window is still open. Changes are announced outside the lock.
  void tick(std::uint8_t tick, platform::WindowSystem& windows, std::uint32_t own_pid, const Announce& announce);

 private:
  mutable std::mutex mutex_;
  std::optional<ForegroundWindow> remembered_;
};

// {capturedAt, trigger, platform, foreground, omittedByUser}; stillOpen refreshed from the window list.
[[nodiscard]] nlohmann::ordered_json capture_context_snapshot(const ContextTracker& tracker,
                                                              platform::WindowSystem* windows, std::string_view trigger,
                                                              std::chrono::system_clock::time_point now);

// "2024-05-01T09:03:07.045Z"; times before 1970 count as 1970-01-01T00:00:00.000Z.
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace nivora::context
