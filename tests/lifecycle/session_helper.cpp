// A stand-in for the application in the watchdog tests: installs the panic hook as the app does,
// starts a lifecycle session with the real watchdog, waits until the watchdog watches it, then ends
// the way it is told to:
//
//   nivora-lifecycle-session-helper <folder of native-host> <how>
//
//   segv, kill        raise that signal        exit3          exit with code 3
//   null, bus, ill,   a real bad access, bus error, illegal instruction, division by zero
//   fpe, abort        and an abort (as the C library's heap checks end a process)
//   check             a failed NIVORA_CHECK     overflow       a thread that overflows its stack
//   bad-name          a bad access in a thread whose name is no UTF-8 (an overlong form, a surrogate)
//   engine-before,    a stand-in for the web engine's script engine, installed before the panic hook
//   engine-after      or after it (then the hook is installed again, as the app does once the web
//                     engine runs): it owns a fault in its guarded page, which the helper survives
//                     and records as "engine_fault_handled", then declines a bad access
//
// Its own failures end it with 92 to 95.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/panic_hook.hpp"
#include "src/lifecycle/signals.hpp"
#include "src/lifecycle/verdict.hpp"
#include "tools/panic.hpp"

namespace {

// The script engine's way: a fault in its own guarded memory is fixed and execution goes on; any other
// goes to the handler it found, or, when that was the default, the default is put back and the fault
// happens again under it.
char* g_guarded = nullptr;
struct sigaction g_engine_found {};

void engine_handler(int signal, siginfo_t* info, void* context) {
  auto* address = static_cast<char*>(info->si_addr);
  if (g_guarded != nullptr && address >= g_guarded && address < g_guarded + 4096) {
    ::mprotect(g_guarded, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  if ((g_engine_found.sa_flags & SA_SIGINFO) != 0) {
    g_engine_found.sa_sigaction(signal, info, context);
  } else if (g_engine_found.sa_handler != SIG_DFL && g_engine_found.sa_handler != SIG_IGN) {
    g_engine_found.sa_handler(signal);
  } else {
    ::sigaction(signal, &g_engine_found, nullptr);
  }
}

void install_engine() {
  g_guarded = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  struct sigaction engine {};
  engine.sa_sigaction = &engine_handler;
  engine.sa_flags = SA_SIGINFO;
  sigemptyset(&engine.sa_mask);
  ::sigaction(SIGSEGV, &engine, &g_engine_found);
}

// Recursion the compiler cannot see the end of (nor turn into a loop): it ends only by overflowing.
volatile int g_depth_limit = -1;
int deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == g_depth_limit) return frame[0];
  return deeper(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nivora::lifecycle;
  if (argc != 3) return 92;
  const std::string how = argv[2];
  if (how == "engine-before") install_engine();
  install_panic_hook();
  if (how == "engine-after") {
    install_engine();
    install_crash_handlers();
  }
  // No core file for the crash: the test wants the record, not a dump.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  LifecycleState state;
  auto launcher = nivora::platform::create_detached_launcher();
  lifecycle_start_with(state, "1.6.7", parent_process_facts(), launcher.get(), std::filesystem::path(argv[1]));
  const std::string session = state.snapshot().session_id;
  const auto log = lifecycle_log_path();
  if (!log) return 93;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool watched = false;
  while (!watched && std::chrono::steady_clock::now() < deadline) {
    for (const auto& record : read_log_tail(*log)) {
      if (record.value("event", "") == "exit_watch_started" && record.value("session_id", "") == session)
        watched = true;
    }
    if (!watched) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!watched) return 94;
  if (how == "segv") {
    ::raise(SIGSEGV);
  } else if (how == "kill") {
    ::raise(SIGKILL);
  } else if (how == "exit3") {
    std::exit(3);
  } else if (how == "null") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (how == "bus") {
    // A mapped file cut shorter than the mapping: touching the lost page is a bus error.
    char pattern[] = "/tmp/nivora-bus-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 95;
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ::unlink(pattern);
    if (::ftruncate(fd, 0) != 0) return 95;
    return page[0];
  } else if (how == "ill") {
    __builtin_trap();
  } else if (how == "fpe") {
    volatile int dividend = 7;
    volatile int zero = 0;
    return dividend / zero;
  } else if (how == "abort") {
    std::abort();
  } else if (how == "check") {
    NIVORA_CHECK(how.empty(), "помощник проверил невозможное");
  } else if (how == "overflow") {
    nivora::tools::spawn_named_thread("deep", [] { (void)deeper(0); }).join();
  } else if (how == "bad-name") {
    nivora::tools::spawn_named_thread("x\xE0\x80\x80\xED\xA0\x80", [] {
      *static_cast<volatile int*>(nullptr) = 1;
    }).join();
  } else if (how == "engine-before" || how == "engine-after") {
    g_guarded[0] = 1;  // the engine's own fault: it makes the page writable and the write goes on
    append_lifecycle_event(nlohmann::json{{"event", "engine_fault_handled"}, {"session_id", session}});
    *static_cast<volatile int*>(nullptr) = 1;
  }
  return 95;
}
