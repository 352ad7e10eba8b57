// The process's signals. A fatal one (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) becomes a "panic"
// record with the stack before the process ends as the signal ends it; SIGTERM (logout, shutdown, a
// service manager) takes the application's one way out instead of ending it on the spot.
#pragma once

#include <chrono>
#include <string_view>

namespace nivora {
class App;
}

namespace nivora::lifecycle {

// The exit reason of a SIGTERM that took the way out.
inline constexpr std::string_view kExitTerminateSignal = "sigterm";

// Installs the fatal-signal handlers (once per process; later calls only re-check, see below) and
// gives the calling thread a signal stack. The record goes to the lifecycle log as it is found now.
//
// The web engine's script engine handles some faults itself (a guarded memory access of its compiled
// code): a handler it installed before ours is called first, and when it took care of the fault the
// program goes on; one it installs later calls ours when the fault is not its own. Calling this again
// after the web engine has started puts our handler back in front of any that replaced it.
void install_crash_handlers();

// The session id the records written from a signal handler carry (null before it is published).
void publish_crash_session(std::string_view session_id);

// SIGTERM asks the application to exit through `exit_application` with the reason "sigterm"; a
// second SIGTERM, or an exit that has not happened `patience` later, ends the process as the signal
// would. Once per process.
void route_terminate_signal(App& app, std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace nivora::lifecycle
