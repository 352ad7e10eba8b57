// The exit path: the exit intent, the shell's exit, and the records of its run events.
#include "src/lifecycle/exit.hpp"

#include "src/app.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/marker.hpp"
#include "tools/trace.hpp"

namespace nivora::lifecycle {

void exit_application(App& app, std::string_view reason) {
  if (auto state = app.states().get<LifecycleState>()) state->record_exit_intent(reason, std::nullopt);
  tools::trace_note_line("app", "выход: " + std::string(reason));
  app.shell().quit(0);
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
  Json record{{"event", requested ? "shell_exit_requested" : "shell_exit"},
              {"session_id", copy.session_id},
              {"pid", copy.pid}};
  if (requested) record["code"] = event.code ? Json(*event.code) : Json();
  record["expected_exit"] = copy.expected_exit ? Json(*copy.expected_exit) : Json();
  record["active_tasks"] = copy.active_tasks;
  append_lifecycle_event(std::move(record));
}

}  // namespace nivora::lifecycle
