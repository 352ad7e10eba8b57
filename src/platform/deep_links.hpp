// Deep links: registering the app as the handler of its URL schemes (nivora://…) with the desktop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nivora::platform {

// The desktop entry that makes the desktop start `executable` with a link of one of `schemes`.
[[nodiscard]] std::string url_handler_desktop_entry(const std::string& product_name,
                                                    const std::filesystem::path& executable,
                                                    const std::vector<std::string>& schemes);

// Writes the entry into `applications_dir` and makes it the default handler of each scheme, unless
// a previous run finished both with the same entry (an entry written by a run that stopped before
// setting the defaults is done again). Returns whether anything had to change.
[[nodiscard]] std::expected<bool, std::string> register_url_schemes(const std::filesystem::path& applications_dir,
                                                                    const std::string& product_name,
                                                                    const std::filesystem::path& executable,
                                                                    const std::vector<std::string>& schemes);

// How long the registration waits for the launch to show its first window, how often it looks, and
// how long it then leaves the window's page to draw.
inline constexpr std::chrono::milliseconds kLaunchShownDeadline{15'000};  // past the launch watchdog
inline constexpr std::chrono::milliseconds kLaunchShownPoll{100};
inline constexpr std::chrono::milliseconds kLaunchShownSettle{1'500};

// Returns once `shown` is true and the settle time has passed, or at the deadline when the launch
// never shows anything. Blocks the calling thread through `sleep`.
void wait_for_launch_shown(const std::function<bool()>& shown,
                           const std::function<void(std::chrono::milliseconds)>& sleep);

// $XDG_DATA_HOME/applications (or ~/.local/share/applications).
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_applications_dir();

}  // namespace nivora::platform
