// The companion program next to the application: `--nivora-watch-exit` watches one run of the
// application to its end and records how it ended; `--nivora-update-trial` watches the first start of
// an installed update and goes back to the version before it when that start does not come up;
// started by a browser for our extension (its origin as the first argument), it is the extension's
// native messaging host and carries the bridge.
#include <cstdio>
#include <string>
#include <vector>

#include "src/native_host/exit_watch.hpp"
#include "src/native_host/messaging.hpp"
#include "src/native_host/update_trial.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && nivora::native_host::is_native_messaging_call(args[0]))
    return nivora::native_host::run_native_messaging();
  if (!args.empty() && args[0] == "--nivora-watch-exit") {
    const auto request = nivora::native_host::parse_watch_arguments(args);
    if (!request) {
      std::fprintf(stderr, "usage: native-host --nivora-watch-exit <pid> <session id> <log path> <marker path>\n");
      return 2;
    }
    return nivora::native_host::watch_exit(*request);
  }
  if (!args.empty() && args[0] == nivora::auto_update::kTrialFlag) {
    const auto watch = nivora::native_host::parse_trial_arguments(args);
    if (!watch) {
      std::fprintf(stderr, "usage: native-host --nivora-update-trial <pid> <start time> <root> <version> -- <args>\n");
      return 2;
    }
    return nivora::native_host::watch_update_trial(*watch);
  }
  std::fprintf(stderr, "usage: native-host --nivora-watch-exit <pid> <session id> <log path> <marker path>\n");
  return 2;
}
