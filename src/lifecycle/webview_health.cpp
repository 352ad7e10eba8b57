// The web-view failure table, its reload budget and unresponsive episodes, and the failure records.
#include "src/lifecycle/webview_health.hpp"

#include <unistd.h>

#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/state.hpp"

namespace nivora::lifecycle {

// Decides what a crashed or hung web view comes to and logs it. webview_failure_policy gets an
// outcome from decide, which works under the table's mutex, then writes the matching record and
// returns true only for a reload. Crashes and long hangs draw on one budget per label, so a window
// failing in both ways gets no extra reloads. The times given for a label must not run backwards,
// as they are compared with stored ones.
FailureOutcome WebviewFailureTable::apply_budget(Entry& entry, MonotonicTime now) {
  while (!entry.reloads.empty() && now - entry.reloads.front() >= kBudgetWindow) entry.reloads.pop_front();
  if (entry.reloads.size() >= kReloadBudget) return FailureOutcome::limit;
  // A refused reload is not stored and so does not prolong the wait: after reloads at 0, 100 and
  // 200 s, a failure at 599 s meets the limit and one at 600 s passes.
  entry.reloads.push_back(now);
  return FailureOutcome::reload;
}

FailureOutcome WebviewFailureTable::decide(const std::string& label, std::string_view kind, MonotonicTime now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[label];
  if (kind == kRenderProcessExited) {
    entry.unresponsive_since.reset();
    return apply_budget(entry, now);
  }
  if (kind == kRenderProcessUnresponsive) {
    // Reports at most 20 s apart form one episode. At 0, 15 and 30 s they give hung, quiet and,
    // budget permitting, reload; a longer gap opens a new episode.
    if (entry.unresponsive_since && now - entry.last_unresponsive <= kEpisodeGap) {
      entry.last_unresponsive = now;
      if (entry.reloaded_in_episode || now - *entry.unresponsive_since < kHungReloadAfter) {
        return FailureOutcome::quiet;
      }
      // Set before the budget is asked, so a refusal also comes up once per episode and later
      // reports stay quiet.
      entry.reloaded_in_episode = true;
      return apply_budget(entry, now);
    }
    entry.unresponsive_since = now;
    entry.last_unresponsive = now;
    entry.reloaded_in_episode = false;
    return FailureOutcome::hung;
  }
  return FailureOutcome::other;
}

namespace {

nlohmann::json health_record(std::string_view event, std::string_view label) {
  const auto session = published_session_id();
  return nlohmann::json{{"event", std::string(event)},
                        {"session_id", session ? nlohmann::json(*session) : nlohmann::json()},
                        {"pid", static_cast<std::uint32_t>(::getpid())},
                        {"label", lifecycle_text(label)}};
}

}  // namespace

void on_webview_process_failed(std::string_view label, std::string_view kind, bool reloaded,
                               bool reload_limit_reached) {
  auto record = health_record("webview_process_failed", label);
  record["kind"] = lifecycle_text(kind);
  record["reloaded"] = reloaded;
  record["reload_limit_reached"] = reload_limit_reached;
  append_lifecycle_event(std::move(record));
}

void on_webview_unresponsive(std::string_view label) {
  append_lifecycle_event(health_record("webview_unresponsive", label));
}

bool webview_failure_policy(WebviewFailureTable& table, const std::string& label, std::string_view kind,
                            MonotonicTime now) {
  switch (table.decide(label, kind, now)) {
    case FailureOutcome::reload:
      on_webview_process_failed(label, kind, true, false);
      return true;
    case FailureOutcome::limit:
      on_webview_process_failed(label, kind, false, true);
      return false;
    case FailureOutcome::other:
      on_webview_process_failed(label, kind, false, false);
      return false;
    case FailureOutcome::hung:
      on_webview_unresponsive(label);
      return false;
    case FailureOutcome::quiet:
      return false;
  }
  return false;
}

bool webview_failure_policy(const std::string& label, std::string_view kind, MonotonicTime now) {
  // One table for the whole process, so budgets and episodes carry over from call to call.
  static WebviewFailureTable table;
  return webview_failure_policy(table, label, kind, now);
}

}  // namespace nivora::lifecycle
