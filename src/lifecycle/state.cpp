// Lifecycle state: facts, task tracking and the memory sample; each change rewrites the marker and logs.
#include "src/lifecycle/state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "base/utf8.hpp"
#include "src/core_services/device_ids.hpp"
#include "src/lifecycle/lifecycle_log.hpp"

namespace nivora::lifecycle {

namespace fs = std::filesystem;

// Every id, reason, stage and status goes through this same cut, so an id given to task_started
// and later to task_finished still compares equal after shortening.
std::string lifecycle_text(std::string_view text) {
  return std::string(base::utf8_prefix(text, kLifecycleTextLimit));
}

// Fails as a whole only when /proc cannot be opened. A process that vanishes during the scan is
// skipped, and one whose statm cannot be read stays listed with 0 resident bytes, so its children
// can still be linked through it.
std::optional<std::vector<ProcessEntry>> list_processes() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<ProcessEntry> processes;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the process ended meanwhile
    // The command name in parentheses may hold spaces; the fields after the last ')' are fixed.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For a stat line "42 (my app) S 7 ...", the text after the last ')' gives state "S" and ppid
    // 7.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long long ppid = 0;
    rest >> state >> ppid;
    ProcessEntry process;
    process.pid = static_cast<std::uint32_t>(std::stoul(name));
    // The kernel reports parent 0 for a process without a visible parent; the field then stays
    // empty and matches no pid in the tree walk.
    if (ppid > 0) process.parent_pid = static_cast<std::uint32_t>(ppid);
    std::ifstream statm(entry.path() / "statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // statm counts in pages, with the resident count second: 2500 pages of 4096 bytes give
    // 10,240,000 bytes.
    if (statm >> size >> resident) process.resident_bytes = resident * static_cast<unsigned long long>(page);
    processes.push_back(process);
  }
  return processes;
}

std::optional<std::vector<std::string>> process_stat_fields(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

std::vector<std::uint32_t> own_children() {
  const std::string self = std::to_string(::getpid());
  std::vector<std::uint32_t> children;
  std::error_code ec;
  // The error_code increment ends the loop on a failed read instead of throwing, so the children
  // found so far are still returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A 32-bit pid has at most 10 digits, so longer names are dropped before the conversion.
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    // Field 4 is the parent.
    if (const auto fields = process_stat_fields(pid); fields && fields->size() > 1 && (*fields)[1] == self) {
      children.push_back(pid);
    }
  }
  return children;
}

std::optional<MemorySample> sample_process_tree(const std::vector<ProcessEntry>& processes, std::uint32_t self) {
  auto own = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == self; });
  if (own == processes.end()) return std::nullopt;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t tree = 0;
  MemorySample sample;
  std::vector<std::uint32_t> work{self};
  std::set<std::uint32_t> seen{self};
  for (std::size_t i = 0; i < work.size(); ++i) {
    for (const auto& p : processes) {
      // `seen` starts with self and admits each pid once, so the walk ends and counts nothing
      // twice even if the list holds a parent cycle or a repeated pid.
      if (p.parent_pid == work[i] && seen.insert(p.pid).second) {
        work.push_back(p.pid);
        tree += p.resident_bytes;
        ++sample.webview_processes;
      }
    }
  }
  sample.app_mb = own->resident_bytes / kMiB;
  // Bytes are summed first and divided once, so fractions of a MiB are lost only from the total,
  // not per process.
  sample.webview_mb = tree / kMiB;
  return sample;
}

namespace {

std::string executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The same fallback as the marker's default, so a reader sees one value for an unknown
  // executable.
  if (ec || exe.empty()) return "unknown";
  return exe.string();
}

}  // namespace

LifecycleState::LifecycleState() : LifecycleState(Options{}) {}

// Version, debug_build and the parent fields keep their defaults here; the file first appears with
// the first update or publish.
LifecycleState::LifecycleState(Options options) : options_(std::move(options)) {
  marker_.session_id = core_services::random_uuid_v4();
  marker_.pid = static_cast<std::uint32_t>(::getpid());
  marker_.started_at = local_timestamp_now();
  marker_.executable = executable_path();
  const char* e2e = std::getenv("NIVORA_E2E");
  marker_.e2e = e2e != nullptr && std::string_view(e2e) == "1";
}

ProcessMarker LifecycleState::snapshot() const {
  std::lock_guard lock(marker_mutex_);
  return marker_;
}

// The callback runs with marker_mutex_ held, and that mutex is not recursive: calling snapshot,
// update or any task method from it would deadlock. The file is written after the lock is
// released, so readers of the facts don't wait for the disk.
ProcessMarker LifecycleState::update(const std::function<void(ProcessMarker&)>& change) {
  ProcessMarker copy;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(marker_mutex_);
    change(marker_);
    copy = marker_;
    // Numbered under the same lock as the copy, so a higher number always means later facts.
    generation = ++generation_;
  }
  write_marker(copy, generation);
  return copy;
}

void LifecycleState::publish() {
  // Even an empty change takes a new generation; reusing the last one would make write_marker drop
  // the write as already done.
  update([](ProcessMarker&) {});
}

void LifecycleState::write_marker(const ProcessMarker& copy, std::uint64_t generation) {
  std::lock_guard lock(write_mutex_);
  // If change 5 and change 6 race and 6 gets here first, 5 finds written_generation_ at 6 and is
  // dropped, so the file never goes back to older facts.
  if (generation <= written_generation_) return;  // a newer copy is already on disk
  write_process_marker(copy);
  written_generation_ = generation;
}

nlohmann::json LifecycleState::record(std::string_view event, const ProcessMarker& copy) const {
  return nlohmann::json{{"event", event}, {"session_id", copy.session_id}, {"pid", copy.pid}};
}

void LifecycleState::task_started(std::string_view task_id) {
  const std::string id = lifecycle_text(task_id);
  const auto copy = update([&](ProcessMarker& m) {
    // Starting an id that is already active adds no second entry, so a single finish clears it;
    // the log still gets a line for each start.
    if (std::find(m.active_tasks.begin(), m.active_tasks.end(), id) == m.active_tasks.end()) {
      m.active_tasks.push_back(id);
    }
  });
  auto line = record("task_started", copy);
  line["task_id"] = id;
  append_lifecycle_event(std::move(line));
}

bool LifecycleState::task_finished(std::string_view task_id, std::string_view status) {
  const std::string id = lifecycle_text(task_id);
  const auto copy = update([&](ProcessMarker& m) { std::erase(m.active_tasks, id); });
  auto line = record("task_finished", copy);
  line["task_id"] = id;
  line["status"] = lifecycle_text(status);
  append_lifecycle_event(std::move(line));
  // Judged on the copy from the same locked change as the removal: with A and B active, finishing
  // A gives false and finishing B gives true, even from two threads. An unknown id removes nothing
  // but is still logged.
  return copy.active_tasks.empty();
}

void LifecycleState::task_progress(std::string_view task_id, std::uint32_t calls, std::string_view stage) {
  // Progress changes no marker fact, so a snapshot is enough and the file is not rewritten.
  const auto copy = snapshot();
  auto line = record("task_progress", copy);
  line["task_id"] = lifecycle_text(task_id);
  line["calls"] = calls;
  line["stage"] = lifecycle_text(stage);
  append_lifecycle_event(std::move(line));

  {
    std::lock_guard lock(sample_mutex_);
    const auto now = options_.now();
    if (last_memory_sample_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_memory_sample_).count() < 60) {
      return;
    }
    // Stored before sampling, so a failed sample still counts as this minute's attempt.
    last_memory_sample_ = now;
  }
  // The process scan runs outside sample_mutex_, so other reporting threads don't wait for it; the
  // time stored above already keeps them from sampling too.
  const auto processes = options_.processes();
  if (!processes) return;
  const auto sample = sample_process_tree(*processes, copy.pid);
  if (!sample) return;
  auto memory = record("memory", copy);
  memory["app_mb"] = sample->app_mb;
  memory["webview_mb"] = sample->webview_mb;
  memory["webview_processes"] = sample->webview_processes;
  append_lifecycle_event(std::move(memory));
}

void LifecycleState::record_exit_intent(std::string_view reason, const std::optional<std::string>& detail) {
  const std::string cut_reason = lifecycle_text(reason);
  const std::optional<std::string> cut_detail = detail ? std::optional(lifecycle_text(*detail)) : std::nullopt;
  const auto copy = update([&](ProcessMarker& m) {
    m.expected_exit = cut_reason;
    // Assigned even when empty, so a detail from an earlier intent does not stay beside the new
    // reason.
    m.expected_exit_detail = cut_detail;
  });
  auto line = record("exit_intent", copy);
  line["reason"] = cut_reason;
  line["detail"] = cut_detail ? nlohmann::json(*cut_detail) : nlohmann::json();
  append_lifecycle_event(std::move(line));
}

void LifecycleState::mark_ui_ready() {
  bool was = false;
  const auto copy = update([&](ProcessMarker& m) {
    // Read and set in one locked change, so of several simultaneous reports only one sees false
    // and goes on to run the steps.
    was = m.ui_ready;
    m.ui_ready = true;
  });
  auto line = record("ui_ready", copy);
  line["first"] = !was;
  append_lifecycle_event(std::move(line));
  if (was) return;
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(ready_mutex_);
    // Copied so that the steps run without ready_mutex_; a step may then call on_first_ui_ready
    // without deadlocking.
    steps = first_ready_steps_;
  }
  for (const auto& step : steps) step();
}

// Register before the first ready report: the steps are copied at that moment, and one added later
// is stored but not run by repeated reports.
void LifecycleState::on_first_ui_ready(std::function<void()> step) {
  std::lock_guard lock(ready_mutex_);
  first_ready_steps_.push_back(std::move(step));
}

// Clears reason and detail together, since a detail means nothing without its reason. Unlike
// record_exit_intent, this adds no line to the log.
void LifecycleState::refresh_marker() {
  update([](ProcessMarker& m) {
    m.expected_exit.reset();
    m.expected_exit_detail.reset();
  });
}

}  // namespace nivora::lifecycle
