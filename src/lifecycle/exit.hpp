// The application's one way out, and the records of the shell's run events on that way.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "src/lifecycle/state.hpp"
#include "src/platform/shell.hpp"

namespace nivora {
class App;
}

namespace nivora::lifecycle {

// Exit reasons the application itself gives.
inline constexpr std::string_view kExitMainWindowClosed = "main_window_closed";
// Exits the user chooses in the application: the tray's exit item and the floating panel's exit.
inline constexpr std::string_view kExitTrayMenu = "tray_menu";
inline constexpr std::string_view kExitPanelMenu = "panel_menu";

// Who chose the exit. Only the user's own choice lets a staged update install at exit.
enum class ExitChoice { app, user };

// What other subsystems add to the way out (a managed state, registered with the lifecycle). Each
// step runs on the UI thread.
class ExitSteps {
 public:
  // Runs when the user chose to quit, after the exit intent and before the shell is asked to exit.
  void on_user_exit(std::function<void()> step);
  // Runs last on the shell's final exit, after its records.
  void after_final_exit(std::function<void()> step);

  void run_user_exit() const;
  void run_final_exit() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> user_exit_;
  std::vector<std::function<void()>> final_exit_;
};

// Every exit the application starts goes through here: the exit intent `reason` goes to the marker
// and the log, the user's choice (`ExitChoice::user`) runs its steps, then the shell is asked to end
// with code 0, which reports the exit request and, once the windows are gone, the exit (both
// recorded by `record_run_event`, then the final exit steps run).
void exit_application(App& app, std::string_view reason, ExitChoice choice = ExitChoice::app);

// The user quits from the tray or the floating panel: `exit_application` with the user's choice.
void quit_by_user(App& app, std::string_view reason);

// A pick in the tray menu: "exit" is the user's quit ("tray_menu"), "open-main" shows the main
// window (a failure is ignored); other ids do nothing.
void on_tray_menu_event(App& app, std::string_view id);

// The shell's run events: the exit request sets `exit_requested_event_seen` and appends
// `shell_exit_requested`; the final exit sets `clean_exit` and appends `shell_exit`. Each record
// carries the exit reason and the live tasks, so the next start judges the run a clean exit.
void record_run_event(LifecycleState& state, const platform::RunEvent& event);

}  // namespace nivora::lifecycle
