// The exit watchdog mode of the companion program: waits for the application's process to end and
// appends one `process_exit_observed` record for its session to the lifecycle log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lifecycle/marker.hpp"

namespace nivora::native_host {

// How the watched process ended, as a wait status tells it.
struct ExitStatus {
  enum class Kind { exited, signaled } kind = Kind::exited;
  int value = 0;  // the exit code, or the signal number
  bool core_dumped = false;
  std::string source;  // where the status came from: "pidfd_info" or "proc_stat"
};

[[nodiscard]] std::optional<ExitStatus> decode_wait_status(int status, std::string source);

// The status of an ended, not yet forgotten process: the pidfd's exit information where the kernel
// keeps it (probed at run time), else the zombie's /proc/<pid>/stat while the pidfd proves that the
// zombie is still ours. Nothing when neither can tell (the process was reaped on a kernel without
// exit information). `probe_pidfd_info` false skips the first source.
[[nodiscard]] std::optional<ExitStatus> read_exit_status(int pidfd, std::uint32_t pid, bool probe_pidfd_info = true);

// The record: `exit_code` as the unsigned 32-bit value (128 + signal for a signal's end, as a shell
// reports it), `exit_code_hex`, and for a signal its name and a classification judged with the marker's
// flags, so the verdict does not read a crash as an ordinary non-zero exit.
[[nodiscard]] nlohmann::json exit_record(const std::string& session_id, std::uint32_t watched_pid,
                                         std::uint32_t watchdog_pid, const ExitStatus& status,
                                         const std::optional<lifecycle::ProcessMarker>& marker);

struct WatchRequest {
  std::uint32_t pid = 0;
  std::string session_id;
  std::filesystem::path log;
  std::filesystem::path marker;
};

// Reads `--nivora-watch-exit <pid> <session> <log> <marker>` (the arguments after the program name).
[[nodiscard]] std::optional<WatchRequest> parse_watch_arguments(const std::vector<std::string>& args);

// Watches one run to its end. Opens a pidfd, checks that the process still runs the executable that
// the marker of that session names (a reused process id is never watched), records
// `exit_watch_started`, waits, and appends the record; nothing is written when the process cannot be identified or its
// status cannot be read, or when by then the same process carries another session (it replaced itself with an update).
// Returns the program's exit code.
int watch_exit(const WatchRequest& request, bool probe_pidfd_info = true);

}  // namespace nivora::native_host
