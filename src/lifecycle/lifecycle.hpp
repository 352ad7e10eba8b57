// Lifecycle bookkeeping at start-up and the page's lifecycle commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/lifecycle/state.hpp"
#include "src/lifecycle/verdict.hpp"
#include "src/platform/detached_launcher.hpp"

namespace nivora {
class App;
}

namespace nivora::lifecycle {

struct ParentFacts {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> name;
  std::optional<std::string> executable;
};
// The parent of this process from /proc: id, name and executable, each possibly absent.
[[nodiscard]] ParentFacts parent_process_facts();

// Once, from the setup hook: completes the facts, writes the marker, judges the previous run, records
// the verdict and `process_start`, and launches the exit watchdog on a thread of its own (its records
// follow `process_start` a moment later). Never fails.
void lifecycle_start(App& app);
// The same steps on an explicit state, for the hook above and for tests. Without a launcher no
// watchdog is started; `program_folder` is where the watchdog program is looked for.
void lifecycle_start_with(LifecycleState& state, const std::string& version, const ParentFacts& parent,
                          platform::DetachedLauncher* launcher = nullptr,
                          const std::optional<std::filesystem::path>& program_folder = std::nullopt);

// The session id once `lifecycle_start` has published it.
[[nodiscard]] std::optional<std::string> published_session_id();
// The verdict stored by `lifecycle_start`; the same on every call.
[[nodiscard]] std::optional<PreviousSessionSummary> previous_exit_summary();

// Registers LifecycleState (before the setup hook runs) and the seven lifecycle command bodies.
void register_lifecycle(App& app);

}  // namespace nivora::lifecycle
