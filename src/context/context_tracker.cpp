// The foreground tracker: which other program's window the user left for the assistant.
#include "src/context/context_tracker.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/text.hpp"

namespace nivora::context {
namespace {

// Remembers the last foreground window that belongs to another program and tracks whether it is
// still open. The tracker thread drives tick(), which stores changes under the lock and reports
// them through a callback; current() and the snapshot work on copies. A remembered window stays
// remembered after it closes, only marked as closed, until another window replaces it.
constexpr std::string_view kWebViewHost = "msedgewebview2";
constexpr std::string_view kPlatform = "linux";

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

bool is_web_view_host(const std::string& name) {
  return base::ascii_iequals(name, kWebViewHost);
}

// Reads the whole window list on each call, so tick() does this on every fourth tick at most, and
// without holding the lock.
bool window_listed(platform::WindowSystem& windows, std::uint32_t window_id) {
  const auto listed = windows.top_windows();
  return std::any_of(listed.begin(), listed.end(), [&](const auto& w) { return w.window_id == window_id; });
}

}  // namespace

nlohmann::ordered_json foreground_json(const ForegroundWindow& window) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appName"] = window.app_name;
  if (window.window_title) out["windowTitle"] = *window.window_title;
  out["windowId"] = window.window_id;
  out["stillOpen"] = window.still_open;
  return out;
}

std::optional<ForegroundWindow> ContextTracker::current() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

void ContextTracker::tick(std::uint8_t tick, platform::WindowSystem& windows, std::uint32_t own_pid,
                          const Announce& announce) {
  if (auto front = windows.foreground_window()) {
    // The trimmed name serves the checks only; the record below keeps the name as the system gave
    // it. A name of nothing but blanks counts as empty and the window is passed over.
    const std::string name = trim_ascii(front->app_name);
    if (front->process_id != own_pid && !name.empty() && !is_web_view_host(name)) {
      // Built with still_open true, so a window that was marked closed and is in front again
      // differs from the remembered record and is announced anew. A changed title alone also
      // counts as a change.
      ForegroundWindow record{front->app_name, front->title, front->window_id, true};
      {
        std::lock_guard lock(mutex_);
        if (remembered_ == record) return;
        remembered_ = record;
      }
      // The lock is released by now, so a callback that calls current() does not deadlock on the
      // non-recursive mutex.
      announce(record);
      return;
    }
  }
  // Reached when there is no front window or it was passed over above, for instance while the
  // assistant itself is in front. A suitable window in front has already returned, so it is not
  // looked up in the list.
  if (tick % 4 != 0) return;
  std::optional<ForegroundWindow> looked_at = current();
  if (!looked_at || !looked_at->still_open) return;
  if (window_listed(windows, looked_at->window_id)) return;
  std::optional<ForegroundWindow> closed;
  {
    std::lock_guard lock(mutex_);
    // The tracker may have moved on while the list was read: mark only the window looked at.
    if (remembered_ && remembered_->window_id == looked_at->window_id && remembered_->still_open) {
      remembered_->still_open = false;
      closed = remembered_;
    }
  }
  if (closed) announce(*closed);
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Clamping keeps the time of day non-negative and the year at four digits from below.
  if (when < system_clock::time_point{}) when = system_clock::time_point{};
  const auto since_epoch = when.time_since_epoch();
  // Splits the time into whole days and a remainder: 129600 s after the epoch gives day 1 and 12
  // h, printed as 1970-01-02T12:00:00.000Z.
  const auto days_since = floor<days>(since_epoch);
  const year_month_day date{sys_days(days_since)};
  const auto in_day = since_epoch - days_since;
  const hh_mm_ss clock{duration_cast<milliseconds>(in_day)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld.%03lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

nlohmann::ordered_json capture_context_snapshot(const ContextTracker& tracker, platform::WindowSystem* windows,
                                                std::string_view trigger, std::chrono::system_clock::time_point now) {
  auto foreground = tracker.current();
  // Refreshes the copy only; the tracker keeps its own flag, and its thread still announces the
  // closing itself. Without a window system the window counts as closed. A window already marked
  // closed is not looked up again.
  if (foreground && foreground->still_open) {
    foreground->still_open = windows != nullptr && window_listed(*windows, foreground->window_id);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["capturedAt"] = utc_timestamp(now);
  // Any trigger other than "wake_word", an empty one included, is reported as "submit".
  out["trigger"] = trigger == "wake_word" ? "wake_word" : "submit";
  out["platform"] = kPlatform;
  out["foreground"] = foreground ? foreground_json(*foreground) : nlohmann::ordered_json(nullptr);
  out["omittedByUser"] = false;
  return out;
}

}  // namespace nivora::context
