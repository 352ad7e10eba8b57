// The native messaging host's registration for Chromium-family browsers, and the bridge's status.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/command_table.hpp"

namespace nivora {
class App;
}

namespace nivora::browser {

class BridgeState;

inline constexpr std::string_view kNativeHostName = "com.nivora.bridge";
// Our extension's id: fixed by the public key in its manifest.
inline constexpr std::string_view kExtensionId = "ehibadehkkifoeilahmnlahbckcfphfl";

// The manifest the browsers read: allowed_origins (our extension only), description, name, path, type.
[[nodiscard]] Json native_host_manifest(const std::filesystem::path& host_program);

// The manifest's copy in the data folder (bridge/com.nivora.bridge.json); none without a data folder.
[[nodiscard]] std::optional<std::filesystem::path> native_host_manifest_path();

// Writes the manifest into the data folder and into the NativeMessagingHosts folder of Google Chrome,
// Chromium and Microsoft Edge under the user's configuration folder: {installed, failed, manifest, host_path}.
std::expected<Json, std::string> install_native_host(const std::filesystem::path& host_program);

// The seven Chromium-family browsers and whether each has a profile folder here.
[[nodiscard]] Json scan_browser_profiles();

// {connected, extension, host_name, extension_ids, channel, browsers}.
[[nodiscard]] Json bridge_status_report(BridgeState& bridge);

// Registers the commands bridge_status and bridge_install.
void register_native_host_commands(App& app, std::shared_ptr<BridgeState> bridge);

}  // namespace nivora::browser
