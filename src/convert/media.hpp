// What ffprobe tells about a media file, and the ffmpeg argument list for one conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "src/convert/vocabulary.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::convert {

struct MediaFacts {
  std::optional<double> duration_s;
  std::optional<std::uint32_t> bit_rate_kbps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool has_video = false;
  bool has_audio = false;
};

[[nodiscard]] MediaFacts media_probe_parse(const Json& document);

// ffprobe's arguments: the full probe before a conversion, the summary probe of a produced file.
[[nodiscard]] std::vector<std::string> full_probe_args(const std::filesystem::path& input);
[[nodiscard]] std::vector<std::string> summary_probe_args(const std::filesystem::path& file);

// Runs ffprobe (60 s, stopped with the call); its JSON output, or nothing on any failure.
[[nodiscard]] std::optional<Json> run_probe(const std::filesystem::path& ffprobe, const std::vector<std::string>& args,
                                            const tools::CancelToken* cancel, bool require_success);

// The complete argument list (without the program) ending with the output path, or the refusal.
[[nodiscard]] std::expected<std::vector<std::string>, base::Failure> ffmpeg_args(
    const std::filesystem::path& input, const std::filesystem::path& output, std::string_view format,
    ConvertAction action, const ConvertOptions& options, const std::optional<MediaFacts>& facts, double factor);

// A file name given to ffmpeg as an image sequence pattern: a "%" of the name itself is written "%%".
[[nodiscard]] std::string escape_pattern(std::string_view name);

}  // namespace nivora::convert
