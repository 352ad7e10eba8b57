// The application's one way out, and the records of the shell's run events on that way.
#pragma once

#include <string_view>

#include "src/lifecycle/state.hpp"
#include "src/platform/shell.hpp"

namespace nivora {
class App;
}

namespace nivora::lifecycle {

// Exit reasons the application itself gives.
inline constexpr std::string_view kExitMainWindowClosed = "main_window_closed";

// Every exit the application starts goes through here: the exit intent `reason` goes to the marker
// and the log, then the shell is asked to end with code 0, which reports the exit request and,
// once the windows are gone, the exit (both recorded by `record_run_event`).
void exit_application(App& app, std::string_view reason);

// The shell's run events: the exit request sets `exit_requested_event_seen` and appends
// `shell_exit_requested`; the final exit sets `clean_exit` and appends `shell_exit`. Each record
// carries the exit reason and the live tasks, so the next start judges the run a clean exit.
void record_run_event(LifecycleState& state, const platform::RunEvent& event);

}  // namespace nivora::lifecycle
