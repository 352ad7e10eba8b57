// The exit watchdog's command line, its two launch attempts and the records that report them.
#include "src/lifecycle/watchdog.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "base/modules.hpp"
#include "src/lifecycle/lifecycle_log.hpp"

namespace nivora::lifecycle {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> g_watchdog_pid{0};
// waitid's id type for a pidfd (P_PIDFD of the kernel's headers; the C library's enumeration lacks it).
constexpr int kPidfdIdType = 3;

// Waits up to `patience` for the process behind `pidfd` to end.
bool ended_within(int pidfd, std::chrono::milliseconds patience) {
  pollfd wait{pidfd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&wait, 1, static_cast<int>(patience.count()));
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

}  // namespace

bool end_exit_watchdog() {
  const std::uint32_t pid = g_watchdog_pid.exchange(0);
  if (pid == 0) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return false;  // it has ended and been reaped
  // Only this process's watchdog: its command line names the flag and this process.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  const std::string self = std::string(1, '\0') + std::to_string(::getpid()) + std::string(1, '\0');
  if (args.find(kWatchExitFlag) == std::string::npos || args.find(self) == std::string::npos) {
    ::close(pidfd);
    return false;
  }
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  if (!ended_within(pidfd, std::chrono::seconds(2))) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    (void)ended_within(pidfd, std::chrono::seconds(2));
  }
  // It is this process's child: reaped here, or already by the launcher's thread (then ECHILD).
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  ::close(pidfd);
  return true;
}

std::optional<fs::path> executable_folder() {
  auto folder = base::program_folder();
  if (!folder || folder->empty()) return std::nullopt;
  return *folder;
}

void spawn_exit_watchdog(const ProcessMarker& snapshot, platform::DetachedLauncher& launcher,
                         const std::optional<fs::path>& program_folder) {
  const auto log = lifecycle_log_path();
  const auto marker = marker_path();
  if (!log || !marker) return;

  auto record = [&](std::string_view event) {
    return Json{{"event", std::string(event)}, {"session_id", snapshot.session_id}, {"pid", snapshot.pid}};
  };
  const fs::path program = program_folder ? *program_folder / kWatchdogProgram : fs::path();
  struct stat st {};
  if (!program_folder || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Json unavailable = record("watchdog_unavailable");
    unavailable["reason"] = std::string(kWatchdogProgram) + " not found";
    append_lifecycle_event(std::move(unavailable));
    return;
  }

  const std::vector<std::string> argv{
      program.string(), std::string(kWatchExitFlag), std::to_string(snapshot.pid), snapshot.session_id, log->string(),
      marker->string()};
  auto spawned = [&](std::uint32_t watchdog_pid, const std::optional<std::string>& breakaway_error) {
    g_watchdog_pid.store(watchdog_pid);
    Json done = record("watchdog_spawned");
    done["watchdog_pid"] = watchdog_pid;
    done["watchdog_executable"] = program.string();
    if (breakaway_error) done["breakaway_error"] = *breakaway_error;
    append_lifecycle_event(std::move(done));
  };
  auto first = launcher.launch(argv, platform::DetachedLauncher::Breakaway::own_scope);
  if (first) return spawned(*first, std::nullopt);
  auto second = launcher.launch(argv, platform::DetachedLauncher::Breakaway::none);
  if (second) return spawned(*second, first.error());
  Json unavailable = record("watchdog_unavailable");
  unavailable["reason"] = second.error();
  unavailable["breakaway_error"] = first.error();
  append_lifecycle_event(std::move(unavailable));
}

}  // namespace nivora::lifecycle
