// The panic handler slot, the check failure, the terminate route, the guarded named thread and backtraces.
#include "tools/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "tools/trace.hpp"

namespace nivora::tools {

namespace {

// Funnels fatal and survivable failures into one replaceable handler. Check failures,
// std::terminate and caught exceptions each fill a PanicInfo and pass it to run_panic_handler,
// which uses this default when no other is set. The two fatal routes then set g_fatal_reported and
// end the process, while the caught-exception routes return to their caller. The rest supports
// crash reports: a signal stack per thread and a readable backtrace.
void default_panic_handler(const PanicInfo& info) {
  std::string text = "thread '" + info.thread.value_or("<unnamed>") + "' panicked at " +
                     (info.location ? location_text(*info.location) : std::string("<unknown>")) + ":\n" + info.message +
                     "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct HandlerSlot {
  std::mutex mutex;  // held only to swap or copy the handler, never while it runs
  // Null stands for the default handler. Shared ownership keeps a handler alive while it runs,
  // even if another thread replaces it meanwhile.
  std::shared_ptr<const PanicHandler> handler;
};

// Built on first use, so a failure during static initialisation finds a constructed slot.
HandlerSlot& slot() {
  static HandlerSlot s;
  return s;
}

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};
std::atomic<bool> g_fatal_reported{false};

// The signal stack of one thread, given back when the thread ends.
struct AlternateStack {
  // Stays null unless this code installed the stack, so the destructor leaves a stack from
  // elsewhere alone.
  void* memory = nullptr;
  std::size_t size = 0;
  ~AlternateStack() {
    if (memory == nullptr) return;
    stack_t off{};
    // Switched off before the memory is unmapped; otherwise a late signal could be delivered onto
    // a stack that is gone.
    off.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&off, nullptr);
    ::munmap(memory, size);
  }
};
thread_local AlternateStack t_alternate_stack;

// The text of the exception in flight, or the fixed text for a payload that is no std::exception.
std::string message_of_current_exception() {
  // Rethrows to learn the type, so an exception must be in flight: a bare throw without one calls
  // std::terminate. on_terminate therefore checks current_exception first.
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(kNonTextPanicPayload);
  }
}

[[noreturn]] void on_terminate() {
  // A second failure while the first is being reported goes straight on to the end.
  if (!g_terminating.exchange(true)) {
    PanicInfo info;
    info.thread = current_thread_given_name();
    info.message = std::current_exception() ? message_of_current_exception()
                                            : std::string("terminate called without an active exception");
    run_panic_handler(info);
    g_fatal_reported.store(true);
  }
  // The earlier handler is not expected to return; abort covers the case that there is none or
  // that it does.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string location_text(const PanicLocation& location) {
  return location.file + ":" + std::to_string(location.line) + ":" + std::to_string(location.column);
}

// An empty handler restores the default. The returned handler is never empty, as the default
// stands in for an unset one, so a hook can call it without a test.
PanicHandler set_panic_handler(PanicHandler handler) {
  auto next = handler ? std::make_shared<const PanicHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(slot().mutex);
  auto previous = std::exchange(slot().handler, std::move(next));
  if (!previous) return default_panic_handler;
  return *previous;
}

// Copies the handler under the lock and runs it outside, so a handler may itself call
// set_panic_handler without deadlock.
void run_panic_handler(const PanicInfo& info) {
  std::shared_ptr<const PanicHandler> handler;
  {
    std::lock_guard lock(slot().mutex);
    handler = slot().handler;
  }
  if (handler) {
    (*handler)(info);
  } else {
    default_panic_handler(info);
  }
}

void check_failed(std::string_view condition, std::string_view message, std::source_location where) {
  PanicInfo info;
  // A given message replaces the condition's text; without one, a failed x > 0 reads "check
  // failed: x > 0".
  info.message = message.empty() ? "check failed: " + std::string(condition) : std::string(message);
  info.location = PanicLocation{where.file_name(), where.line(), where.column()};
  info.thread = current_thread_given_name();
  run_panic_handler(info);
  // Set before abort raises its signal, so code handling that signal can already see that the
  // failure was reported.
  g_fatal_reported.store(true);
  std::abort();
}

void route_terminate_to_panic_handler() {
  static std::once_flag once;
  // A second installation would save on_terminate as its own predecessor, and it would then call
  // itself without end.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

// Leaves g_fatal_reported alone, since the program goes on and a later crash still needs its own
// report.
void report_caught_exception(std::string_view what) {
  PanicInfo info;
  info.message = std::string(what) + ": " + message_of_current_exception();
  info.thread = current_thread_given_name();
  run_panic_handler(info);
}

bool fatal_panic_reported() noexcept {
  return g_fatal_reported.load();
}

void ensure_alternate_signal_stack() {
  if (t_alternate_stack.memory != nullptr) return;
  stack_t current{};
  // A stack somebody else gave this thread stays.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  constexpr std::size_t kSize = 128 * 1024;
  void* memory = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSize;
  // On failure the mapping is released at once; the thread-local record is filled only after
  // success, so it always describes an installed stack.
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kSize);
    return;
  }
  t_alternate_stack.memory = memory;
  t_alternate_stack.size = kSize;
}

// The name comes from the caller and location stays empty, because a caught exception does not
// tell where it was thrown.
void report_escaped_exception(const std::string& thread_name) {
  PanicInfo info;
  info.message = message_of_current_exception();
  info.thread = thread_name;
  run_panic_handler(info);
}

std::string capture_backtrace() {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one allocated block holding the pointers and their strings, so a
  // single free releases everything. When it returns null, each frame falls back to its address.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string frame = symbols ? symbols.get()[i] : "";
    // "binary(mangled+0x12) [0x...]": the mangled name is shown demangled when it can be.
    const auto open = frame.find('(');
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // Needs at least one character between "(" and "+", so "app(+0x12)" is left as it is, while
    // "app(_Z3foov+0x12)" becomes "app(foo()+0x12)".
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = frame.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
      // Names that are not mangled C++ names, such as main, fail to demangle and keep their text.
      if (status == 0 && plain) frame = frame.substr(0, open + 1) + plain.get() + frame.substr(plus);
    }
    if (frame.empty()) {
      char address[32];
      std::snprintf(address, sizeof address, "%p", frames[i]);
      frame = address;
    }
    // One-digit indexes get an extra space, so frames 9 and 10 line up.
    text += (i < 10 ? "   " : "  ") + std::to_string(i) + ": " + frame + "\n";
  }
  return text;
}

}  // namespace nivora::tools
