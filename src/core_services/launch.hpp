// Launch decisions (autostart, launch pending) and the two main-thread watchdogs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::platform {
class Shell;
}

namespace nivora::core_services {

// The process-wide launch flags. `launch_pending` starts set: nothing has decided which surface
// the launch shows. Whoever clears it first decides; later decisions change nothing.
class LaunchFlags {
 public:
  [[nodiscard]] bool autostart() const { return autostart_.load(); }
  void set_autostart(bool value) { autostart_.store(value); }
  [[nodiscard]] bool launch_pending() const { return pending_.load(); }
  // Exchange to false (a start at login, the main window shown); returns the previous value.
  bool clear_launch_pending() { return pending_.exchange(false); }
  // Compare-and-exchange from true (the page reports the launch decided); true when this call decided.
  bool decide_launch() {
    bool expected = true;
    return pending_.compare_exchange_strong(expected, false);
  }
  // The main window has been shown at least once in this process.
  [[nodiscard]] bool main_window_shown() const { return main_shown_.load(); }
  void set_main_window_shown() { main_shown_.store(true); }
  // The panel still owes its move from the launch splash to its own place.
  void set_panel_settle_due() { settle_due_.store(true); }
  bool take_panel_settle_due() { return settle_due_.exchange(false); }

 private:
  std::atomic<bool> main_shown_{false};
  std::atomic<bool> settle_due_{false};
  std::atomic<bool> autostart_{false};
  std::atomic<bool> pending_{true};
};
[[nodiscard]] LaunchFlags& launch_flags();

// True when one argument is exactly "--autostart"; records the answer in `flags`.
bool launched_by_autostart(const std::vector<std::string>& arguments, LaunchFlags& flags);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
[[nodiscard]] Sleeper real_sleeper();

inline constexpr std::chrono::milliseconds kLaunchDeadline{12'000};

inline constexpr std::string_view kMainWindowMissing = "главное окно не найдено";
inline constexpr std::string_view kLaunchAlreadyDecided = "запуск уже решён главным окном";

// Marks the main window shown and clears `launch_pending` first (the launch counts as decided even
// when the rest fails), closes the panel menu (the hook below), hides the floating panel, then shows,
// restores and focuses the main window; runs on the UI thread.
std::expected<void, std::string> show_main_window(platform::Shell& shell, LaunchFlags& flags);
// What showing the main window closes first (the desktop shell's panel menu); set once at start-up.
void set_before_main_window_shown(std::function<void()> hook);

// The desktop shell's hand-over from the main window to the floating panel; once it is set, a close
// request of the main window runs it instead of quitting. Set once at start-up.
void set_main_window_hand_over(std::function<void()> hand_over);
[[nodiscard]] const std::function<void()>& main_window_hand_over();

// Sleeps 12 s; if the launch is still undecided, traces it and posts showing the main window.
// True when it acted.
bool launch_watchdog(platform::Shell& shell, LaunchFlags& flags, const Sleeper& sleep);

// The lag rules of the "trace-pulse" watchdog: one "!!" line per stalled round (lag above
// 2000 ms), one "--" line when the UI thread pumps again.
class PulseLagWatch {
 public:
  static constexpr std::uint64_t kLagThresholdMs = 2000;
  // `now_ms` and `cell_ms` are milliseconds since the watch started; the text to trace, if any.
  [[nodiscard]] std::optional<std::string> after_post(std::uint64_t now_ms, std::uint64_t cell_ms);

 private:
  bool lagging_ = false;
};

struct PulseHooks {
  // Queues work on the UI thread; false when the event loop is gone.
  std::function<bool(std::function<void()>)> post;
  std::function<std::uint64_t()> now_ms;  // monotonic milliseconds since the watch started
  Sleeper sleep;
  std::function<void(std::string_view)> write_line;
};

// The "trace-pulse" body: every second posts a pulse that stamps the time, then traces a lag over
// 2000 ms. Ends quietly after two failed posts in a row.
void main_thread_pump_watch(const PulseHooks& hooks);

// The hooks on the shell's UI queue: posting fails once the event loop has ended, which ends the watch.
[[nodiscard]] PulseHooks shell_pulse_hooks(platform::Shell& shell, Sleeper sleep);

// Starts the "trace-pulse" thread on the shell's UI queue; false when the thread cannot be made.
bool spawn_trace_pulse(platform::Shell& shell, Sleeper sleep);

}  // namespace nivora::core_services
