// One converter run of convert_file: its command line, its time limit, and what it produced.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/convert/vocabulary.hpp"
#include "tools/system/external_program.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::convert {

struct ConverterRun {
  ConverterKind kind;
  std::filesystem::path program;
  std::optional<std::filesystem::path> ffprobe;  // ffmpeg only
  std::vector<std::filesystem::path> inputs;     // never empty; several only for merge
  std::filesystem::path work;                    // the private work folder
  std::string format;                            // lower case, without the point
  ConvertAction action;
  ConvertOptions options;
  const tools::CancelToken* cancel = nullptr;
};

// The files produced inside the work folder (at least one), or the reason in Russian.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, base::Failure> convert_file_run(
    const ConverterRun& run);

// Runs the converter in its own process group (killed as a group at the limit or on a stop); an exit code
// other than 0 is "{display name} завершилась с ошибкой (код N): …".
[[nodiscard]] std::expected<tools::system::ExternalProgramRun, base::Failure> run_converter(
    ConverterKind kind, const std::filesystem::path& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit, const tools::CancelToken* cancel,
    const tools::system::ExternalProgramOptions& options = {});

// Every regular file of the folder, sorted by path; "Программа отработала, но файлов результата нет" when none.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, base::Failure> find_result_files(
    const std::filesystem::path& folder);

// The name of the one result inside the work folder: "<label>.<format>".
[[nodiscard]] std::filesystem::path single_result_path(const ConverterRun& run);

// ffmpeg's limit: 6 × duration + 120 s within 180 … 3600 s, 840 s without a duration.
[[nodiscard]] std::chrono::seconds ffmpeg_limit(const std::optional<double>& duration_s);

// The file:// address of a local page, every byte but letters, digits and "/:-._~" percent-encoded.
[[nodiscard]] std::string page_address(const std::filesystem::path& page);

}  // namespace nivora::convert
