// A stand-in for the application in the watchdog tests: starts a lifecycle session with the real
// watchdog, waits until the watchdog watches it, then ends the way it is told to.
//
//   nivora-lifecycle-session-helper <folder of native-host> segv|kill|exit3
//
// Its own failures end it with 92 to 95.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/verdict.hpp"

int main(int argc, char** argv) {
  using namespace nivora::lifecycle;
  if (argc != 3) return 92;
  const std::string how = argv[2];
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
      if (record.value("event", "") == "exit_watch_started" && record.value("session_id", "") == session) watched = true;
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
  }
  return 95;
}
