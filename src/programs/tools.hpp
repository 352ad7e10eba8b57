// The agent's tools about programs: starting applications, the running and installed ones,
// installing catalog programs, and the clipboard.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/system/app_locator.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::platform {
class ClipboardFiles;
class ClipboardText;
class DesktopApps;
class WindowSystem;
}  // namespace nivora::platform

namespace nivora::programs {

// Opens a located item: a desktop entry is launched as the desktop would (the platform's desktop, none
// where there is none), anything else (a steam:// link) goes to the opener. The launcher's error text
// on failure.
[[nodiscard]] std::expected<void, std::string> open_launchable(const tools::system::LaunchableApp& item,
                                                               platform::DesktopApps* desktop);

// open_application: runs the text as a program (a path, or a name on PATH), else opens the best
// match of the app locator.
[[nodiscard]] std::expected<nlohmann::json, std::string> open_application(
    const nlohmann::json& args, const tools::system::AppLocatorSources& sources, platform::DesktopApps* desktop);
// get_running_apps: the distinct program names of the running processes and of the windows on screen.
[[nodiscard]] nlohmann::json running_apps(platform::WindowSystem* windows);

inline constexpr std::size_t kClipboardTextLimit = 200'000;
[[nodiscard]] std::expected<nlohmann::json, std::string> clipboard_read(platform::ClipboardText* text,
                                                                        platform::ClipboardFiles* files);
[[nodiscard]] std::expected<nlohmann::json, std::string> clipboard_write(const nlohmann::json& args,
                                                                         platform::ClipboardText* text);

// Registers open_application, get_running_apps, installed_apps, install_program, clipboard_read and
// clipboard_write.
void register_program_tools(tools::ToolRegistry& registry);

}  // namespace nivora::programs
