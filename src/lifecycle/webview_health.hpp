// Web-view health: a crashed or hung page of the main window or the floating panel is recorded and
// reloaded within a budget of three reloads per window in any ten minutes.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::lifecycle {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kRenderProcessExited = "render_process_exited";
inline constexpr std::string_view kRenderProcessUnresponsive = "render_process_unresponsive";

// What one failure report comes to.
enum class FailureOutcome {
  reload,  // recorded with `reloaded` true; the page is reloaded
  limit,   // the window needed a reload but had three in the last 600 s
  other,   // a failure that no reload mends
  hung,    // a new unresponsive episode began
  quiet,   // an episode that is already open or already decided
};

// The per-window failure table: reload times and the current unresponsive episode.
class WebviewFailureTable {
 public:
  static constexpr std::size_t kReloadBudget = 3;
  static constexpr std::chrono::seconds kBudgetWindow{600};
  static constexpr std::chrono::seconds kEpisodeGap{20};
  static constexpr std::chrono::seconds kHungReloadAfter{30};

  [[nodiscard]] FailureOutcome decide(const std::string& label, std::string_view kind, MonotonicTime now);

 private:
  struct Entry {
    std::deque<MonotonicTime> reloads;
    std::optional<MonotonicTime> unresponsive_since;
    MonotonicTime last_unresponsive{};
    bool reloaded_in_episode = false;
  };
  [[nodiscard]] static FailureOutcome apply_budget(Entry& entry, MonotonicTime now);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process-wide table: decides, appends the record (`webview_process_failed` or
// `webview_unresponsive`) after its lock is released, and answers whether to reload.
[[nodiscard]] bool webview_failure_policy(const std::string& label, std::string_view kind, MonotonicTime now);
[[nodiscard]] bool webview_failure_policy(WebviewFailureTable& table, const std::string& label, std::string_view kind,
                                          MonotonicTime now);

void on_webview_process_failed(std::string_view label, std::string_view kind, bool reloaded, bool reload_limit_reached);
void on_webview_unresponsive(std::string_view label);

}  // namespace nivora::lifecycle
