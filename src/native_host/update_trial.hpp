// The update guard mode of the companion program: watches the first start of an installed update and,
// when that process ends before the update came up (marked itself healthy), records the failure and
// starts the app again from its current version.
#pragma once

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
};

// Reads `--nivora-update-trial <pid> <start time> <root> <version> -- <arguments...>` (the arguments
// after the program name).
[[nodiscard]] std::optional<TrialWatch> parse_trial_arguments(const std::vector<std::string>& args);

// Starts `program` with `arguments` in a session of its own; false when it could not be started.
using Relauncher = std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;
[[nodiscard]] bool relaunch_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Watches until the update came up (the trial ends: nothing to do) or the process ended. An end
// before: a clean exit (the user quit that early) leaves the update on trial for the next start;
// any other end records it as failed and starts `<root>/current/nivora` again. The program's exit code.
int watch_update_trial(const TrialWatch& watch, const Relauncher& relaunch = relaunch_detached);

}  // namespace nivora::native_host
