// Launch flags, the 12-second launch watchdog and the main-thread pulse watchdog.
#include "src/core_services/launch.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "src/platform/shell.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::core_services {

LaunchFlags& launch_flags() {
  static LaunchFlags flags;
  return flags;
}

// The whole argument must match, so "--autostart=1" does not count. The flag is stored either way,
// so a call without the argument resets an earlier true.
bool launched_by_autostart(const std::vector<std::string>& arguments, LaunchFlags& flags) {
  bool found = false;
  for (const auto& argument : arguments) found = found || argument == "--autostart";
  flags.set_autostart(found);
  return found;
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

namespace {

// Empty until the setter runs, so callers test it before calling. Being a local static, it is
// constructed on first use, whatever the order of start-up.
std::function<void()>& before_main_window_shown() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void set_before_main_window_shown(std::function<void()> hook) {
  before_main_window_shown() = std::move(hook);
}

namespace {

std::function<void()>& hand_over_slot() {
  static std::function<void()> hand_over;
  return hand_over;
}

}  // namespace

void set_main_window_hand_over(std::function<void()> hand_over) {
  hand_over_slot() = std::move(hand_over);
}

const std::function<void()>& main_window_hand_over() {
  return hand_over_slot();
}

std::expected<void, std::string> show_main_window(platform::Shell& shell, LaunchFlags& flags) {
  flags.set_main_window_shown();
  flags.clear_launch_pending();
  // Checked before the hook and the hiding, so when the main window is missing, the panel and its
  // menu stay as they are.
  if (!shell.window_visible("main").has_value()) return std::unexpected(std::string(kMainWindowMissing));
  if (const auto& hook = before_main_window_shown()) hook();
  shell.hide_window("floating-panel");  // absent until the panel exists; nothing to hide then
  // Showing presents the window: it is restored from the taskbar and takes the focus.
  if (!shell.show_window("main")) return std::unexpected(std::string(kMainWindowMissing));
  return {};
}

bool launch_watchdog(platform::Shell& shell, LaunchFlags& flags, const Sleeper& sleep) {
  sleep(kLaunchDeadline);
  // Read only after the full sleep, so a decision made meanwhile ends the watchdog quietly. The
  // flag is not cleared here; `show_main_window` does that on the UI thread.
  if (!flags.launch_pending()) return false;
  tools::trace_note_line("launch", "watchdog: запуск не решён за 12 с, показываю главное окно");
  // The job holds references and runs later, so `shell` and `flags` must outlive it.
  shell.post_to_ui([&shell, &flags] { (void)show_main_window(shell, flags); });
  return true;
}

std::optional<std::string> PulseLagWatch::after_post(std::uint64_t now_ms, std::uint64_t cell_ms) {
  // A pulse may stamp the cell between the two readings. With now 4990 and cell 5000, the unsigned
  // subtraction would wrap to a huge lag, so it counts as 0.
  const std::uint64_t lag = now_ms > cell_ms ? now_ms - cell_ms : 0;
  if (lag > kLagThresholdMs) {
    lagging_ = true;
    return "!! main thread has not pumped for " + std::to_string(lag) + " ms";
  }
  // Reports recovery once. A lag of 3001 gives a "!!" line, a following lag of 1000 gives the "--"
  // line, and another 1000 gives nothing.
  if (lagging_) {
    lagging_ = false;
    return "-- main thread is pumping again (lag " + std::to_string(lag) + " ms)";
  }
  return std::nullopt;
}

// The cell is read right after posting, so it usually still holds the previous round's stamp and a
// healthy lag is about 1000 ms. It starts at 0, the start of the watch, so a UI thread that never
// pumps is noticed too.
void main_thread_pump_watch(const PulseHooks& hooks) {
  // Each pulse job holds its own reference, so a job that runs late still finds its cell.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  PulseLagWatch watch;
  int failed_posts = 0;
  while (true) {
    hooks.sleep(std::chrono::milliseconds(1000));
    const bool posted = hooks.post([cell, now_ms = hooks.now_ms] { cell->store(now_ms()); });
    if (!posted) {
      // One failed post only skips the lag check for that round; any success resets the count.
      if (++failed_posts >= 2) return;
      continue;
    }
    failed_posts = 0;
    if (auto line = watch.after_post(hooks.now_ms(), cell->load())) hooks.write_line(*line);
  }
}

PulseHooks shell_pulse_hooks(platform::Shell& shell, Sleeper sleep) {
  // Taken once and captured by value, so stamps and comparisons share one origin. The steady clock
  // does not jump when the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  return PulseHooks{
      .post = [&shell](std::function<void()> job) { return shell.try_post_to_ui(std::move(job)); },
      .now_ms =
          [started] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count());
          },
      .sleep = std::move(sleep),
      .write_line = [](std::string_view line) { tools::trace_write_line(line); },
  };
}

bool spawn_trace_pulse(platform::Shell& shell, Sleeper sleep) {
  PulseHooks hooks = shell_pulse_hooks(shell, std::move(sleep));
  try {
    // Nothing joins the detached thread; it ends by itself once posting fails twice. It owns the
    // hooks, but these refer to `shell`, which must stay alive while it runs.
    tools::spawn_named_thread("trace-pulse", [hooks = std::move(hooks)] { main_thread_pump_watch(hooks); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace nivora::core_services
