// The exit path: the exit intent, the shell's exit, and the records of its run events.
#include "src/lifecycle/exit.hpp"

#include "src/core/app.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/marker.hpp"
#include "tools/trace.hpp"

namespace nivora::lifecycle {

namespace {

// Runs the way out of the application and records it. Other subsystems register steps, which
// run_all copies under the mutex and then calls in registration order with the mutex free, so a
// step may register another without deadlock; the new one waits for a later run. exit_application
// notes the intent before it runs the user's steps or asks the shell to quit, so the records made
// from the run events can carry the reason.
void run_all(std::mutex& mutex, const std::vector<std::function<void()>>& steps) {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(mutex);
    copy = steps;
  }
  for (const auto& step : copy) step();
}

}  // namespace

void ExitSteps::on_user_exit(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  user_exit_.push_back(std::move(step));
}

void ExitSteps::after_final_exit(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  final_exit_.push_back(std::move(step));
}

void ExitSteps::run_user_exit() const {
  run_all(mutex_, user_exit_);
}
void ExitSteps::run_final_exit() const {
  run_all(mutex_, final_exit_);
}

void exit_application(App& app, std::string_view reason, ExitChoice choice) {
  // The lifecycle state and the exit steps are both optional here: when either is absent its part
  // is skipped and the shell is still asked to quit.
  if (auto state = app.states().get<LifecycleState>()) state->record_exit_intent(reason, std::nullopt);
  if (choice == ExitChoice::user) {
    if (auto steps = app.states().get<ExitSteps>()) steps->run_user_exit();
  }
  tools::trace_note_line("app", "выход: " + std::string(reason));
  app.shell().quit(0);
}

void quit_by_user(App& app, std::string_view reason) {
  exit_application(app, reason, ExitChoice::user);
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "exit") {
    quit_by_user(app, kExitTrayMenu);
  } else if (id == "open-main") {
    (void)app.shell().show_window("main");
  }
}

void record_run_event(LifecycleState& state, const platform::RunEvent& event) {
  const bool requested = event.kind == platform::RunEvent::Kind::exit_requested;
  const ProcessMarker copy = state.update([&](ProcessMarker& m) {
    if (requested) {
      m.exit_requested_event_seen = true;
    } else {
      m.clean_exit = true;
    }
  });
  Json record{
      {"event", requested ? "shell_exit_requested" : "shell_exit"}, {"session_id", copy.session_id}, {"pid", copy.pid}};
  // The `code` key is in the request record alone, null when the event brings no code;
  // `expected_exit` is in both records, null when no reason was noted.
  if (requested) record["code"] = event.code ? Json(*event.code) : Json();
  record["expected_exit"] = copy.expected_exit ? Json(*copy.expected_exit) : Json();
  record["active_tasks"] = copy.active_tasks;
  append_lifecycle_event(std::move(record));
}

}  // namespace nivora::lifecycle
