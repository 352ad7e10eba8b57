// The agent's opening and printing tools, and the page commands that open paths.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.hpp"

namespace nivora {
class App;
}

namespace nivora::platform {
class AppChooser;
class DesktopApps;
}  // namespace nivora::platform

namespace nivora::shell_open {

// open_file and open_folder: {opened: path as received}; a successful open is remembered.
[[nodiscard]] std::expected<nlohmann::json, std::string> open_file(const nlohmann::json& args,
                                                                   platform::AppChooser* chooser);
// open_url: http(s) addresses only, opened in the user's browser; {opened: trimmed address}.
[[nodiscard]] std::expected<nlohmann::json, std::string> open_url(const nlohmann::json& args);
// print_file: hands the file to the print system (CUPS `lp`); {note, printed}.
[[nodiscard]] std::expected<nlohmann::json, std::string> print_file(const nlohmann::json& args);
// default_app_for: the desktop's default program for an extension, through xdg-mime (else the
// platform's MIME associations).
[[nodiscard]] std::expected<nlohmann::json, std::string> default_app_for(const nlohmann::json& args,
                                                                         platform::DesktopApps* desktop);

// Registers open_url, open_file, open_folder, print_file and default_app_for.
void register_shell_open_tools(tools::ToolRegistry& registry);

// The page commands open_path, open_path_with and show_path_in_folder.
void register_shell_open(App& app);

}  // namespace nivora::shell_open
