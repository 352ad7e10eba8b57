// Screenshot file paths in the data folder's `screenshots`, and the tidy that drops shots older than 14 days.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nivora::tools {

// A fresh path "<YYYYmmdd-HHMMSS>-<label>-<6 hex>.png"; the folder is tidied first. Writes no file.
[[nodiscard]] std::expected<std::string, std::string> new_screenshot_path(std::string_view label);
// Tidies the screenshots folder once (the start-up calls it on a background thread).
void tidy_screenshots();
// Deletes screenshots older than 14 days; at most once per 6 hours per process.
void prune_screenshots(const std::filesystem::path& folder);
// True for the two name patterns the tidy may delete.
[[nodiscard]] bool is_screenshot_name(std::string_view name);
// Forgets the last tidy, so the next one scans (tests).
void reset_screenshot_throttle();

}  // namespace nivora::tools
