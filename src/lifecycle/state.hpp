// LifecycleState: the running process's marker facts and task tracking, published to the marker and the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lifecycle/marker.hpp"

namespace nivora::lifecycle {

// One process as the memory sample sees it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t resident_bytes = 0;
};
using ProcessLister = std::function<std::optional<std::vector<ProcessEntry>>()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Every process of the system from /proc, with its parent and resident set size.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> list_processes();

// The fields of `/proc/<pid>/stat` from field 3 (the state) on, read past the command name in
// parentheses (which may hold spaces and parentheses); nothing when the process is gone.
[[nodiscard]] std::optional<std::vector<std::string>> process_stat_fields(std::uint32_t pid);

// The processes whose parent is this process, by pid.
[[nodiscard]] std::vector<std::uint32_t> own_children();

// The memory record of `self` and all its descendants, or nothing when `self` is not listed.
struct MemorySample {
  std::uint64_t app_mb = 0;
  std::uint64_t webview_mb = 0;
  std::uint64_t webview_processes = 0;
};
[[nodiscard]] std::optional<MemorySample> sample_process_tree(const std::vector<ProcessEntry>& processes,
                                                              std::uint32_t self);

class LifecycleState {
 public:
  struct Options {
    SteadyClock now = [] { return std::chrono::steady_clock::now(); };
    ProcessLister processes = list_processes;
  };

  // The initial facts: a new session id, this process, the local start time, the executable and
  // NIVORA_E2E. Writes nothing.
  LifecycleState();
  explicit LifecycleState(Options options);

  [[nodiscard]] ProcessMarker snapshot() const;

  // Changes the facts under the lock (the callback runs there), writes the marker and returns the
  // copy it wrote. Copies taken by concurrent changes reach the file newest last: an older copy
  // that arrives after a newer one was written is dropped.
  ProcessMarker update(const std::function<void(ProcessMarker&)>& change);
  // Writes the current facts to the marker again.
  void publish();

  void task_started(std::string_view task_id);
  // True when no live task remains afterwards.
  bool task_finished(std::string_view task_id, std::string_view status);
  void task_progress(std::string_view task_id, std::uint32_t calls, std::string_view stage);
  void record_exit_intent(std::string_view reason, const std::optional<std::string>& detail);
  void mark_ui_ready();
  // Runs `step` (on the reporting thread) when the page reports ready for the first time in this run.
  void on_first_ui_ready(std::function<void()> step);
  // Forgets the exit intent and rewrites the marker (after a failed update installation).
  void refresh_marker();

 private:
  [[nodiscard]] nlohmann::json record(std::string_view event, const ProcessMarker& copy) const;

  void write_marker(const ProcessMarker& copy, std::uint64_t generation);

  Options options_;
  mutable std::mutex marker_mutex_;
  ProcessMarker marker_;
  std::uint64_t generation_ = 0;  // counts the changes; taken with each copy under marker_mutex_
  std::mutex write_mutex_;
  std::uint64_t written_generation_ = 0;  // the newest copy on disk
  std::mutex ready_mutex_;
  std::vector<std::function<void()>> first_ready_steps_;
  std::mutex sample_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_memory_sample_;
};

// The cut every lifecycle text gets: its first 240 characters.
[[nodiscard]] std::string lifecycle_text(std::string_view text);

}  // namespace nivora::lifecycle
