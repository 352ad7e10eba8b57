// Unrecoverable internal errors: the check macro, the named-thread starter and the terminate route all
// end in one replaceable panic handler, which the lifecycle bookkeeping hooks to record them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "tools/trace.hpp"

namespace nivora::tools {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What a panic handler learns of one failure, on the failing thread.
struct PanicInfo {
  std::string message;  // the failure's text; "non-string panic payload" when the payload was no text
  std::optional<PanicLocation> location;
  std::optional<std::string> thread;  // the thread's given name; none for a thread nobody named
};

inline constexpr std::string_view kNonTextPanicPayload = "non-string panic payload";

using PanicHandler = std::function<void(const PanicInfo&)>;

// The process-wide handler. The default one writes "thread '<name>' panicked at <location>:" and the
// message to standard error. `set_panic_handler` returns the handler it replaced, so a hook can keep
// and call it.
PanicHandler set_panic_handler(PanicHandler handler);
// Runs the current handler with `info` (the default one when none was set).
void run_panic_handler(const PanicInfo& info);

// A failed check: the handler runs with the message and the caller's location, then the process aborts.
[[noreturn]] void check_failed(std::string_view condition, std::string_view message = {},
                               std::source_location where = std::source_location::current());

// Routes std::terminate (an exception that escaped a thread nobody guards, a throw from a noexcept
// function) through the panic handler before the terminate handler that was installed before. Once
// per process; later calls do nothing.
void route_terminate_to_panic_handler();

// Reports the exception in flight (inside a catch block) as a panic of the thread `thread_name`.
void report_escaped_exception(const std::string& thread_name);

// Reports the exception in flight (inside a catch block) as a panic of the current thread that the
// program survives: `what` says where it escaped ("command x", "pool task"), the exception's text follows.
void report_caught_exception(std::string_view what);

// True once a check failure or std::terminate has reported its panic and is about to abort, so the
// abort's own signal is not reported a second time.
[[nodiscard]] bool fatal_panic_reported() noexcept;

// Gives the calling thread its own stack for signal handlers (once per thread, freed when it ends),
// so that a thread that overflowed its stack can still report the crash.
void ensure_alternate_signal_stack();

// Starts a thread under `name` (trace lines and the OS see it). What escapes `body` reaches the panic
// handler with the exception's text and the thread's name, and ends only that thread.
template <class Body>
[[nodiscard]] std::thread spawn_named_thread(std::string name, Body&& body) {
  return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
    set_current_thread_name(name);
    ensure_alternate_signal_stack();
    try {
      body();
    } catch (...) {
      report_escaped_exception(name);
    }
  });
}

// The current stack, one frame per line ("  0: symbol"), whatever the environment says.
[[nodiscard]] std::string capture_backtrace();

// The "file:line:column" text of a location.
[[nodiscard]] std::string location_text(const PanicLocation& location);

}  // namespace nivora::tools

// Checks an invariant; a failure is a bug, reported as a panic before the process ends.
#define NIVORA_CHECK(condition, ...)                                        \
  do {                                                                      \
    if (!(condition)) [[unlikely]] {                                        \
      ::nivora::tools::check_failed(#condition __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                       \
  } while (false)
