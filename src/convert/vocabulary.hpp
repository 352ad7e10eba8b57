// What every part of convert_file shares: the action, the options, the converters and the small helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::convert {

using Json = nlohmann::json;

enum class ConvertAction { convert, compress, cut, extract_audio, frames, merge, resize };

// The trimmed, lower-cased `action`; absent, not a string or empty is convert.
[[nodiscard]] std::expected<ConvertAction, base::Failure> read_action(const Json& args);
[[nodiscard]] std::string_view action_label(ConvertAction action);

// The tuning values; one that cannot be read is absent, never an error.
struct ConvertOptions {
  std::optional<double> target_mb;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<double> fps;
  std::optional<std::uint32_t> max_side;
  std::optional<std::uint32_t> quality;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> dpi;
};
// Each option from `options` when it is an object holding it, else from the top level.
[[nodiscard]] ConvertOptions read_options(const Json& args);

// A JSON number, or a numeric string with "," as the decimal point; finite and above 0 only.
[[nodiscard]] std::optional<double> positive_option_number(const Json* value);
// Seconds as a number (0 or more) or a text "90", "1:30", "0:01:30", "1,5".
[[nodiscard]] std::optional<double> time_option_seconds(const Json* value);

enum class ConverterKind {
  ffmpeg,
  imagemagick,
  windows_codecs,
  poppler,
  calibre,
  pandoc,
  seven_zip,
  headless_browser,
  djvulibre
};

struct ConverterInfo {
  ConverterKind kind;
  std::string_view display_name;  // in results and messages
  std::string_view catalog_key;   // what install_program installs ("" when there is nothing to install)
};
[[nodiscard]] const ConverterInfo& converter_info(ConverterKind kind);
// The executable of the converter on this machine, or none. ImageMagick's part is played by
// GraphicsMagick (`gm`), since Debian's ImageMagick refuses to write PDF; the headless browser is
// Chromium (or Chrome); the Windows imaging component does not exist here.
[[nodiscard]] std::optional<std::filesystem::path> locate_converter(ConverterKind kind);

struct TargetBitrate {
  std::uint32_t video_kbps = 0;
  std::uint32_t audio_kbps = 0;
  bool scale = false;
  std::uint32_t height = 0;
};
[[nodiscard]] std::expected<TargetBitrate, base::Failure> target_size_bitrate(double target_mb, double duration_s,
                                                                              double factor);

// The successful reply that asks the model to install the program (naming its Debian package).
[[nodiscard]] Json needs_program_reply(std::string_view key, std::string_view source_extension,
                                       std::string_view target_format);

// "clip" for clip.mp4, "a.tar" for a.tar.gz; "файл" when there is no stem.
[[nodiscard]] std::string file_stem_or_default(const std::filesystem::path& path);
// The text after the last point of the file name, ASCII lower-cased; "" when none.
[[nodiscard]] std::string lowercase_extension(const std::filesystem::path& path);

// Removes a work folder with everything in it when the scope ends, whatever happened; a failure is ignored.
struct RemoveOnExit {
  explicit RemoveOnExit(std::filesystem::path folder) : path(std::move(folder)) {}
  std::filesystem::path path;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();
};

// A new random UUID (version 4) in its lower-case hyphenated form.
[[nodiscard]] std::string new_uuid_text();

// 65.0 → "65", 1.5 → "1.5", 12.345 → "12.345".
[[nodiscard]] std::string seconds_text(double seconds);

}  // namespace nivora::convert
