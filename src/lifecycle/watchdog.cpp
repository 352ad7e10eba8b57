// The exit watchdog's command line, its two launch attempts and the records that report them.
#include "src/lifecycle/watchdog.hpp"

#include <sys/stat.h>

#include "src/lifecycle/lifecycle_log.hpp"

namespace nivora::lifecycle {

namespace fs = std::filesystem;

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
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

  const std::vector<std::string> argv{program.string(), std::string(kWatchExitFlag), std::to_string(snapshot.pid),
                                      snapshot.session_id, log->string(), marker->string()};
  auto spawned = [&](std::uint32_t watchdog_pid, const std::optional<std::string>& breakaway_error) {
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
