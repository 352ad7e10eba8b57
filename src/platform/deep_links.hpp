// Deep links: registering the app as the handler of its URL schemes (nivora://…) with the desktop.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace nivora::platform {

// The desktop entry that makes the desktop start `executable` with a link of one of `schemes`.
[[nodiscard]] std::string url_handler_desktop_entry(const std::string& product_name,
                                                    const std::filesystem::path& executable,
                                                    const std::vector<std::string>& schemes);

// Writes the entry into `applications_dir` when it changed and makes it the default handler of
// each scheme. Returns whether anything had to change.
[[nodiscard]] std::expected<bool, std::string> register_url_schemes(const std::filesystem::path& applications_dir,
                                                                    const std::string& product_name,
                                                                    const std::filesystem::path& executable,
                                                                    const std::vector<std::string>& schemes);

// $XDG_DATA_HOME/applications (or ~/.local/share/applications).
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_applications_dir();

}  // namespace nivora::platform
