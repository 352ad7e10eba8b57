// Launch of the exit watchdog: the companion `native-host` watches this process from outside and
// records how it ended, which the next start's judgement prefers to every other evidence.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "src/lifecycle/marker.hpp"
#include "src/platform/detached_launcher.hpp"

namespace nivora::lifecycle {

inline constexpr std::string_view kWatchdogProgram = "native-host";
inline constexpr std::string_view kWatchExitFlag = "--nivora-watch-exit";

// The folder of the running executable, where the companion program lies.
[[nodiscard]] std::optional<std::filesystem::path> executable_folder();

// Starts `<program_folder>/native-host --nivora-watch-exit <pid> <session> <log> <marker>`, first in a
// scope of its own and, when that fails, merely detached; records `watchdog_spawned` or
// `watchdog_unavailable`. Without a log or marker path it stops without a record.
void spawn_exit_watchdog(const ProcessMarker& snapshot, platform::DetachedLauncher& launcher,
                         const std::optional<std::filesystem::path>& program_folder);

// Ends the exit watchdog this process started and reaps it, before the process replaces itself with
// another program (which starts a watchdog of its own): left running, the old one would wait for the
// new program's end and stay behind it. True when one was ended.
bool end_exit_watchdog();

}  // namespace nivora::lifecycle
