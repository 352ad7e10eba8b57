// The connect_browser tool: registers the native host, finds which of the user's browsers to use,
// opens a window of it and returns the steps that load our extension there; a second call within ten
// minutes waits for the extension to connect instead.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/core/command_table.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::browser {

class BridgeState;

struct InstalledBrowser {
  std::filesystem::path executable;
  std::string kind;  // "yandex", "chrome", "edge", "opera", "chromium"
  bool beta = false;
  bool is_default = false;
};

// What the tool asks of the machine; the real one looks at the search path, /opt and xdg-settings.
struct BrowserLocator {
  std::function<std::vector<InstalledBrowser>()> detect;
  std::function<std::expected<void, std::string>(const std::filesystem::path& executable)> open_window;
  std::function<std::optional<std::string>()> connected_browser;  // the connected extension's browser
  std::function<std::expected<void, std::string>()> install_host;
  std::filesystem::path extension_folder;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

[[nodiscard]] std::string browser_display_name(std::string_view kind, bool beta);
[[nodiscard]] std::string extensions_page_url(std::string_view kind);
[[nodiscard]] std::vector<std::string> extension_install_steps(std::string_view kind, bool beta,
                                                               const std::string& folder);

// When this tool last opened a browser window (one per process).
struct ConnectAttempts {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;
};

std::expected<Json, std::string> connect_browser_tool(const BrowserLocator& locator, ConnectAttempts& attempts,
                                                      const Json& args, const tools::CancelToken* token);

// The locator of this machine for the bridge.
[[nodiscard]] BrowserLocator machine_browser_locator(std::shared_ptr<BridgeState> bridge);

}  // namespace nivora::browser
