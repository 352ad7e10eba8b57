// Lifecycle start-up (marker, previous-run verdict, process_start) and the lifecycle commands.
#include "src/lifecycle/lifecycle.hpp"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "src/core/app.hpp"
#include "src/lifecycle/exit.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/signals.hpp"
#include "src/lifecycle/watchdog.hpp"
#include "src/lifecycle/webview_health.hpp"
#include "tools/background_jobs.hpp"
#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::lifecycle {

namespace fs = std::filesystem;

namespace {

// Sets up the lifecycle at start and answers the page's lifecycle commands. register_lifecycle
// must come first: it makes the state and the exit steps and ties them to the shell's run events
// and the commands, and lifecycle_start returns at once when no state is managed. The start reads
// the last run's marker, fills in this run's facts, judges the last run, then publishes the state
// and logs `process_start`. The session id and the verdict are kept in one process-wide object
// behind a mutex, from which the two getters hand out copies.
struct Slots {
  std::mutex mutex;
  std::optional<std::string> session_id;
  std::optional<PreviousSessionSummary> verdict;
};

Slots& slots() {
  static Slots s;
  return s;
}

// An absent value becomes JSON null, so its key stays in the record instead of vanishing.
nlohmann::json optional_json(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

// Fills in the facts one by one, so the result may be empty, hold the id alone, or hold id and
// name without the executable.
ParentFacts parent_process_facts() {
  ParentFacts facts;
  const pid_t parent = ::getppid();
  if (parent <= 0) return facts;
  facts.pid = static_cast<std::uint32_t>(parent);
  const fs::path entry = "/proc/" + std::to_string(parent);
  std::ifstream comm(entry / "comm");
  std::string name;
  if (!std::getline(comm, name)) return facts;  // the parent's entry is gone
  facts.name = name;
  // The `exe` link of another user's process is often unreadable; the error code form keeps that
  // from throwing, and the name already found is kept.
  std::error_code ec;
  const fs::path exe = fs::read_symlink(entry / "exe", ec);
  if (!ec) facts.executable = exe.string();
  return facts;
}

void lifecycle_start_with(LifecycleState& state, const std::string& version, const ParentFacts& parent,
                          platform::DetachedLauncher* launcher, const std::optional<fs::path>& program_folder) {
  const auto marker_file = marker_path();
  // Read before the state is changed or published, so that the verdict rests on what the last run
  // left and not on this run.
  std::optional<ProcessMarker> old_marker;
  if (marker_file) old_marker = read_process_marker(*marker_file);

  state.update([&](ProcessMarker& m) {
    m.version = version;
    m.parent_pid = parent.pid;
    m.parent_name = parent.name;
    m.parent_executable = parent.executable;
  });
  const ProcessMarker snapshot = state.snapshot();
  {
    std::lock_guard lock(slots().mutex);
    slots().session_id = snapshot.session_id;
  }
  publish_crash_session(snapshot.session_id);
  // A marker with this run's own session id says nothing about an earlier run, so it is dropped
  // and the judgement has the log alone to go on.
  if (old_marker && old_marker->session_id == snapshot.session_id) old_marker.reset();

  const auto log = lifecycle_log_path();
  if (auto verdict = judge_previous_session(snapshot.session_id, old_marker, log)) {
    append_lifecycle_event(nlohmann::json{{"event", "previous_session_verdict"},
                                          {"session_id", snapshot.session_id},
                                          {"pid", snapshot.pid},
                                          {"previous", summary_to_json(*verdict)}});
    tools::trace_note_line("lifecycle", "previous session " + verdict->session_id + ": " + verdict->classification +
                                            " (" + verdict->source +
                                            "), active tasks: " + std::to_string(verdict->active_tasks.size()));
    // Stored last because the record and the trace line above still read `verdict`, which the move
    // gives away. When there is nothing to judge, the slot stays empty.
    std::lock_guard lock(slots().mutex);
    slots().verdict = std::move(verdict);
  }
  state.publish();
  append_lifecycle_event(nlohmann::json{{"event", "process_start"},
                                        {"session_id", snapshot.session_id},
                                        {"pid", snapshot.pid},
                                        {"version", snapshot.version},
                                        {"executable", snapshot.executable},
                                        {"parent_pid", optional_json(snapshot.parent_pid)},
                                        {"parent_name", optional_json(snapshot.parent_name)},
                                        {"parent_executable", optional_json(snapshot.parent_executable)},
                                        {"debug_build", snapshot.debug_build},
                                        {"e2e", snapshot.e2e}});
  if (launcher != nullptr) spawn_exit_watchdog(snapshot, *launcher, program_folder);
}

void lifecycle_start(App& app) {
  auto state = app.states().get<LifecycleState>();
  if (!state) return;
  // No launcher is passed, so this call starts no watchdog, and `process_start` has been handled
  // by the time the code below starts one.
  lifecycle_start_with(*state, app.context().config.version, parent_process_facts());
  // The exit watchdog starts on a thread of its own: the windows' start-up does not wait for it.
  std::shared_ptr<platform::DetachedLauncher> launcher = app.services().launcher;
  if (!launcher) return;
  // The lambda holds the launcher by shared pointer and the marker by value, since the detached
  // thread may still be running after this function has returned.
  auto start = [launcher, snapshot = state->snapshot()] {
    spawn_exit_watchdog(snapshot, *launcher, executable_folder());
  };
  try {
    // The thread gets a copy of `start`, so the original can still be called: when the system
    // cannot create a thread, the catch does the same work here and start-up waits for it.
    tools::spawn_named_thread("exit-watchdog", start).detach();
  } catch (const std::system_error&) {
    start();
  }
}

std::optional<std::string> published_session_id() {
  std::lock_guard lock(slots().mutex);
  return slots().session_id;
}

// Empty until the start has stored a verdict, and still empty afterwards if there was none.
std::optional<PreviousSessionSummary> previous_exit_summary() {
  std::lock_guard lock(slots().mutex);
  return slots().verdict;
}

void register_lifecycle(App& app) {
  auto state = std::make_shared<LifecycleState>();
  app.states().manage(state);
  auto exit_steps = std::make_shared<ExitSteps>();
  app.states().manage(exit_steps);
  // What the tasks' commands left running in the background does not outlive the application.
  exit_steps->after_final_exit([] { (void)tools::end_all_background_jobs(); });
  // The handler shares ownership of the state and the steps, so both live as long as it does. The
  // exit is recorded before the final steps run, so a slow or failing step cannot keep
  // `clean_exit` from being set.
  app.shell().set_run_event_handler([state, exit_steps](const platform::RunEvent& event) {
    record_run_event(*state, event);
    if (event.kind == platform::RunEvent::Kind::exit) exit_steps->run_final_exit();
  });
  app.shell().set_webview_failure_handler([](const std::string& label, std::string_view kind) {
    return webview_failure_policy(label, kind, std::chrono::steady_clock::now());
  });
  auto& commands = app.commands();
  commands.set_body("lifecycle_ui_ready", [state](const CommandArgs&, const CommandContext&) -> CommandReply {
    state->mark_ui_ready();
    return Json();
  });
  commands.set_body("lifecycle_task_started", [state](const CommandArgs& args, const CommandContext&) -> CommandReply {
    state->task_started(args.string("taskId"));
    return Json();
  });
  commands.set_body("lifecycle_task_progress", [state](const CommandArgs& args, const CommandContext&) -> CommandReply {
    const std::uint64_t calls = args.integer("calls");
    // Checked before the cast, which would wrap: 4294967296 would be recorded as 0 calls. A
    // refused call leaves the task's progress untouched.
    if (calls > std::numeric_limits<std::uint32_t>::max()) {
      return command_error(argument_error("lifecycle_task_progress", "calls",
                                          "invalid value: integer `" + std::to_string(calls) + "`, expected u32"));
    }
    state->task_progress(args.string("taskId"), static_cast<std::uint32_t>(calls), args.string("stage"));
    return Json();
  });
  // The order matters: a stopped task's jobs are ended before the task is marked finished, and the
  // hooks run only when task_finished returns true.
  commands.set_body("lifecycle_task_finished",
                    [state, &app](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      // A stopped task's commands leave nothing running behind it (a server started
                      // with "&" in an earlier call): the user's stop ends the whole task.
                      if (args.string("status") == "stopped") (void)tools::end_background_jobs(args.string("taskId"));
                      // No live task left: the hooks (the Office bridge shutdown, then the mailbox
                      // logouts) run here before the reply.
                      if (state->task_finished(args.string("taskId"), args.string("status"))) app.run_last_task_hooks();
                      return Json();
                    });
  commands.set_body("lifecycle_live_tasks", [state](const CommandArgs&, const CommandContext&) -> CommandReply {
    return Json(state->snapshot().active_tasks);
  });
  // The reply is null when no verdict is stored, so the page has to expect null as well as an
  // object.
  commands.set_body("lifecycle_previous_exit", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto verdict = previous_exit_summary();
    if (!verdict) return Json();
    return page_json(summary_to_json(*verdict));
  });
  // The floating panel's exit is the user's quit, as the tray's exit item.
  commands.set_body("panel_exit", [&app](const CommandArgs&, const CommandContext&) -> CommandReply {
    quit_by_user(app, kExitPanelMenu);
    return Json();
  });
  commands.set_body("lifecycle_exit_intent", [state](const CommandArgs& args, const CommandContext&) -> CommandReply {
    state->record_exit_intent(args.string("reason"), args.optional_string("detail"));
    return Json();
  });
}

}  // namespace nivora::lifecycle
