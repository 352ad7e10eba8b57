// Exit watch: pidfd wait, exit status from the pidfd or the zombie's stat line, and the record.
#include "src/native_host/exit_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/state.hpp"
#include "src/lifecycle/verdict.hpp"

namespace nivora::native_host {

namespace fs = std::filesystem;

namespace {

// The kernel's pidfd information record (first version, 64 bytes), asked for with PIDFD_GET_INFO.
// Kernels that keep the exit status of a reaped process set the exit bit in `mask`.
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t pid = 0;
  std::uint32_t tgid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t rgid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint32_t suid = 0;
  std::uint32_t sgid = 0;
  std::uint32_t fsuid = 0;
  std::uint32_t fsgid = 0;
  std::int32_t exit_code = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;

constexpr int kStatusAttempts = 50;
constexpr auto kStatusRetry = std::chrono::milliseconds(100);

enum class InfoProbe { exit_known, not_yet, unsupported };

InfoProbe pidfd_exit_info(int pidfd, int& status) {
  PidfdInfo info;
  info.mask = kPidfdInfoExit;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) {
    // Kernels without the request refuse it; a process whose task is already gone answers ESRCH
    // on kernels that keep no exit information.
    return errno == ESRCH ? InfoProbe::not_yet : InfoProbe::unsupported;
  }
  if ((info.mask & kPidfdInfoExit) == 0) return InfoProbe::not_yet;
  status = info.exit_code;
  return InfoProbe::exit_known;
}

// Field 52 of a zombie's stat line is its wait status.
std::optional<int> zombie_wait_status(std::uint32_t pid) {
  const auto fields = lifecycle::process_stat_fields(pid);
  if (!fields) return std::nullopt;
  const auto& values = *fields;
  // values[0] is field 3 (the state); field 52 is values[49].
  if (values.size() < 50 || values[0] != "Z") return std::nullopt;
  try {
    return std::stoi(values[49]);
  } catch (...) {
    return std::nullopt;
  }
}

bool still_unreaped(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::string signal_name(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  return "SIG" + std::to_string(signal);
}

std::string executable_of(std::uint32_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

std::optional<ExitStatus> decode_wait_status(int status, std::string source) {
  if (WIFEXITED(status)) return ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status), false, std::move(source)};
  if (WIFSIGNALED(status)) {
    return ExitStatus{ExitStatus::Kind::signaled, WTERMSIG(status), WCOREDUMP(status) != 0, std::move(source)};
  }
  return std::nullopt;
}

std::optional<ExitStatus> read_exit_status(int pidfd, std::uint32_t pid, bool probe_pidfd_info) {
  bool info_supported = probe_pidfd_info;
  for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
    if (info_supported) {
      int status = 0;
      switch (pidfd_exit_info(pidfd, status)) {
        case InfoProbe::exit_known:
          return decode_wait_status(status, "pidfd_info");
        case InfoProbe::unsupported:
          info_supported = false;
          break;
        case InfoProbe::not_yet:
          break;
      }
    }
    // The stat line counts only while the pidfd shows that the zombie was not reaped meanwhile: after a
    // reap the number may already name another process.
    if (auto status = zombie_wait_status(pid); status && still_unreaped(pidfd)) {
      return decode_wait_status(*status, "proc_stat");
    }
    if (!info_supported && !still_unreaped(pidfd)) return std::nullopt;  // reaped, and nothing kept
    std::this_thread::sleep_for(kStatusRetry);
  }
  return std::nullopt;
}

nlohmann::json exit_record(const std::string& session_id, std::uint32_t watched_pid, std::uint32_t watchdog_pid,
                           const ExitStatus& status, const std::optional<lifecycle::ProcessMarker>& marker) {
  const std::uint32_t code = status.kind == ExitStatus::Kind::exited ? static_cast<std::uint32_t>(status.value)
                                                                     : 128u + static_cast<std::uint32_t>(status.value);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  nlohmann::json record = {{"event", "process_exit_observed"},
                           {"session_id", session_id},
                           {"pid", watchdog_pid},
                           {"watched_pid", watched_pid},
                           {"exit_code", code},
                           {"exit_code_hex", hex},
                           {"exit_info", status.source},
                           {"at", lifecycle::local_timestamp_now()}};
  if (status.kind == ExitStatus::Kind::signaled) {
    record["signal"] = signal_name(status.value);
    record["core_dumped"] = status.core_dumped;
    lifecycle::ExitFacts facts;
    if (marker && marker->session_id == session_id) {
      facts.expected_exit_known = marker->expected_exit.has_value();
      facts.exit_requested = marker->exit_requested_event_seen;
      facts.clean = marker->clean_exit;
    }
    record["classification"] = lifecycle::signal_classification_name(status.value, facts);
  }
  return record;
}

std::optional<WatchRequest> parse_watch_arguments(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[0] != "--nivora-watch-exit") return std::nullopt;
  WatchRequest request;
  const std::string& pid = args[1];
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long long value = std::stoull(pid);
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  request.pid = static_cast<std::uint32_t>(value);
  request.session_id = args[2];
  if (request.session_id.size() != 36) return std::nullopt;
  request.log = args[3];
  request.marker = args[4];
  if (!request.log.is_absolute() || !request.marker.is_absolute()) return std::nullopt;
  return request;
}

int watch_exit(const WatchRequest& request, bool probe_pidfd_info) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(request.pid), 0));
  if (pidfd < 0) return 1;  // already gone (or no pidfd): the marker alone tells the next start
  // Right after the pidfd is open: the process must be the one whose marker sent us. A process id that
  // was reused by the time we got here would otherwise be watched in its place.
  const auto marker = lifecycle::read_process_marker(request.marker);
  const std::string running = executable_of(request.pid);
  if (!marker || marker->pid != request.pid || marker->session_id != request.session_id || running.empty() ||
      running != marker->executable) {
    ::close(pidfd);
    return 1;
  }
  // From here on the end of that process will be recorded.
  lifecycle::append_lifecycle_event_to(request.log, nlohmann::json{{"event", "exit_watch_started"},
                                                                   {"session_id", request.session_id},
                                                                   {"pid", static_cast<std::uint32_t>(::getpid())},
                                                                   {"watched_pid", request.pid}});
  for (;;) {
    pollfd wait{pidfd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) {
      ::close(pidfd);
      return 1;
    }
  }
  const auto status = read_exit_status(pidfd, request.pid, probe_pidfd_info);
  ::close(pidfd);
  if (!status) return 1;
  const auto after = lifecycle::read_process_marker(request.marker);
  // The same process now runs another session: it replaced itself with a new version, whose own
  // watchdog reports its end.
  if (after && after->pid == request.pid && after->session_id != request.session_id) return 0;
  lifecycle::append_lifecycle_event_to(
      request.log,
      exit_record(request.session_id, request.pid, static_cast<std::uint32_t>(::getpid()), *status, after));
  return 0;
}

}  // namespace nivora::native_host
