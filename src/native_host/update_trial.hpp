// The update guard mode of the companion program: watches the first start of an installed update and,
// when that process ends before the update came up (marked itself healthy) or does not come up in
// time, records the failure and starts the app again from its current version.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/auto_update/install_root.hpp"

namespace nivora::native_host {

struct TrialWatch {
  auto_update::ProcessIdentity watched;
  std::filesystem::path root;
  std::string version;
  std::vector<std::string> relaunch;  // the arguments to start the app with again
  // How long the start may take to come up: well past the launch's own deadline for its window (12 s)
  // and a slow first start of a new version. A start still without its window then is ended.
  std::chrono::milliseconds window_limit = std::chrono::seconds(60);
  // How long a start asked to end (SIGTERM) has before it is killed.
  std::chrono::milliseconds end_grace = std::chrono::seconds(5);
};

// Reads `--nivora-update-trial <pid> <start time> <root> <version> -- <arguments...>` (the arguments
// after the program name).
[[nodiscard]] std::optional<TrialWatch> parse_trial_arguments(const std::vector<std::string>& args);

// Starts `program` with `arguments` in a session of its own; false when it could not be started.
using Relauncher = std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;
[[nodiscard]] bool relaunch_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Watches until the update came up (the trial ends: nothing to do), the process ended, or the window
// limit passed (the process is then ended). Any end before the update came up, a clean exit included
// (a start that shows no window is no start, whatever its exit code), records the update as failed, so
// it is tried once and never again, and starts `<root>/current/nivora` again. The program's exit code.
int watch_update_trial(const TrialWatch& watch, const Relauncher& relaunch = relaunch_detached);

}  // namespace nivora::native_host
