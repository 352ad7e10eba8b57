// Small settings files of the data folder: whole reads, and writes through a ".tmp" file and a rename.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::core_services {

// The whole file as bytes; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `<path>.tmp` (creating the folder when missing) and renames it over `path`, so a reader never
// sees a half-written file. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                                   std::string_view bytes);

// The system's message for an error code, as "<message> (os error <code>)".
[[nodiscard]] std::string os_error_text(const std::error_code& error);

}  // namespace nivora::core_services
