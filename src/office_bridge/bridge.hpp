// The office bridge: one long-lived child program that drives LibreOffice, spoken to in JSON lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::office_bridge {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How one bridge child is started. The child leads its own process group; `workdir` (its LibreOffice
// profile and pipe) is removed once the child has ended.
struct BridgeLaunch {
  std::vector<std::string> argv;  // argv[0] is a path
  std::filesystem::path workdir;
};
using LaunchFactory = std::function<std::expected<BridgeLaunch, base::Failure>()>;

struct BridgeLimits {
  std::chrono::seconds reply{90};     // every operation a tool sends
  std::chrono::seconds ping{30};      // the start-up ping
  std::chrono::seconds idle{300};     // a bridge silent for longer is asked whether it still answers
  std::chrono::seconds farewell{15};  // a child told to end (input closed) has this long before the kill
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// A failed request: the channel itself failed (transport) or the program answered a failure (operation).
enum class FailureKind { transport, operation };
struct RequestFailure {
  FailureKind kind;
  base::Failure message;
  bool delivered = false;  // the whole request line reached the child
};

// Operations that change nothing: after a transport failure they are sent again to a fresh bridge. Any
// other operation is sent again only when it never reached the child, since the first run may have
// done part of its work.
[[nodiscard]] bool is_read_only_operation(std::string_view op);

// The bridge slot: empty, or one running child. Every operation holds the slot for its whole length,
// so the office work of the application runs one operation at a time.
class Bridge {
 public:
  explicit Bridge(LaunchFactory launch, BridgeLimits limits = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs one operation: starts the bridge when needed, waits for the reply, and after a transport
  // failure replaces the bridge (resending as `is_read_only_operation` allows). The reply's data, or
  // one text for the agent.
  [[nodiscard]] std::expected<Json, base::Failure> call(std::string_view op, const Json& args);

  // Empties the slot: the child is told to end (its input closes; it closes its documents and its
  // LibreOffice) and killed with its group when it has not ended in time. Does not wait for it.
  void shutdown();

  // The running child's process id (tests kill it to see the recovery).
  [[nodiscard]] std::optional<int> child_pid();

 private:
  struct Process;
  [[nodiscard]] std::expected<std::unique_ptr<Process>, base::Failure> start();
  [[nodiscard]] std::expected<Json, RequestFailure> request(Process& process, std::string_view op, const Json& args,
                                                            std::chrono::seconds limit);
  [[nodiscard]] std::expected<Json, base::Failure> call_locked(std::string_view op, const Json& args);
  // After an operation that wrote `target` through the hidden `folder`: the file the reply names as
  // staged put in place, then the reply's follow-up operation run.
  [[nodiscard]] std::expected<Json, base::Failure> place_staged(Json reply, const std::filesystem::path& target,
                                                                const std::filesystem::path& folder);
  void check_slot();

  LaunchFactory launch_;
  BridgeLimits limits_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<Process> slot_;
};

// The application's one bridge: the embedded program, run by Debian's python3 with python3-uno.
[[nodiscard]] Bridge& application_bridge();
[[nodiscard]] std::expected<Json, base::Failure> com_bridge_call(std::string_view op, const Json& args);
void com_bridge_shutdown();

// The launch of the real bridge: the program written to the data folder's `bridge` folder (only when its
// content differs), a private work folder, Debian's python3 and the LibreOffice found on this machine.
[[nodiscard]] std::expected<BridgeLaunch, base::Failure> real_bridge_launch();

// The embedded bridge program (office_bridge.py).
[[nodiscard]] std::string_view bridge_program_text();

}  // namespace nivora::office_bridge
