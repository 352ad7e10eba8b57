// The application context: identity, windows, policy, command table, grants and assets, built once at start.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/core/assets.hpp"
#include "src/core/capabilities.hpp"
#include "src/core/command_table.hpp"
#include "src/core/embedded.hpp"
#include "src/platform/window_config.hpp"

namespace nivora {

// The updater's settings: the manifest addresses and the minisign public key of the releases.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string app_scheme;  // the custom scheme that serves the pages: <scheme>://localhost/…
  std::vector<std::string> deep_link_schemes;
  std::vector<WindowConfig> windows;
  std::map<std::string, std::vector<std::string>> policy;
  UpdaterSettings updater;
};

struct AppContext {
  AppConfig config;
  std::shared_ptr<const CommandTable> commands;
  std::shared_ptr<const Capabilities> capabilities;
  std::shared_ptr<const AssetServer> assets;
};

[[nodiscard]] std::expected<AppConfig, std::string> parse_app_config(const Json& document);

// Builds the context from the embedded bundle (`generate_app_context`).
[[nodiscard]] std::expected<AppContext, std::string> generate_app_context(const EmbeddedBundle& bundle);

// "window.__NIVORA_PROFILE__ = \"desktop\";"
[[nodiscard]] std::string profile_init_script(std::string_view profile);

// True only for the origin that serves the app's pages: <app_scheme>://localhost (any port, host in any
// case). Nothing served over http(s) is the app's: the shell never serves its pages that way.
[[nodiscard]] bool is_app_origin(std::string_view url, std::string_view app_scheme);

}  // namespace nivora
