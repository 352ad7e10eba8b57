// Starting a companion program that outlives this process: its own session, null standard streams.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nivora::platform {

class DetachedLauncher {
 public:
  // `own_scope`: the program leaves this process's group of processes altogether (on Linux a transient
  // systemd user scope), so that ending the application's group or unit does not end it. `none`: it is
  // only detached from this process.
  enum class Breakaway { own_scope, none };

  virtual ~DetachedLauncher() = default;
  // Starts `argv[0]` (a full path) with `argv` as its arguments; its process id, or the system's text
  // of why it could not be started. Nobody waits for it.
  virtual std::expected<std::uint32_t, std::string> launch(const std::vector<std::string>& argv,
                                                           Breakaway breakaway) = 0;
};

// Linux: a spawn into a new session; with `own_scope` the program is then moved into a
// transient scope of the systemd user manager and fails when there is none.
[[nodiscard]] std::shared_ptr<DetachedLauncher> create_detached_launcher();

}  // namespace nivora::platform
