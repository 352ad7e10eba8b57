// The agent's opening and printing tools, and the page commands that open paths.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "src/tool_runtime/routes.hpp"

namespace nivora {
class App;
}

namespace nivora::platform {
class AppChooser;
}

namespace nivora::shell_open {

// open_file and open_folder: {opened: path as received}; a successful open is remembered.
[[nodiscard]] std::expected<nlohmann::json, std::string> open_file(const nlohmann::json& args, platform::AppChooser* chooser);
// open_url: http(s) addresses only, opened in the user's browser; {opened: trimmed address}.
[[nodiscard]] std::expected<nlohmann::json, std::string> open_url(const nlohmann::json& args);
// print_file: hands the file to the print system (CUPS `lp`); {note, printed}.
[[nodiscard]] std::expected<nlohmann::json, std::string> print_file(const nlohmann::json& args);
// default_app_for: the desktop's default program for an extension, through xdg-mime.
[[nodiscard]] std::expected<nlohmann::json, std::string> default_app_for(const nlohmann::json& args);

// Route handlers for the core router.
[[nodiscard]] Handled<Json> open_file_route(const ToolCall& call);
[[nodiscard]] Handled<Json> open_url_route(const ToolCall& call);
[[nodiscard]] Handled<Json> print_file_route(const ToolCall& call);
[[nodiscard]] Handled<Json> default_app_for_route(const ToolCall& call);

// The page commands open_path, open_path_with and show_path_in_folder.
void register_shell_open(App& app);

}  // namespace nivora::shell_open
