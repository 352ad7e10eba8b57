// Where conversion results go: a hidden work folder, then free names in the output folder, never over a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "src/convert/runs.hpp"

namespace nivora::convert {

struct ConvertedFile {
  std::filesystem::path path;
  std::optional<std::string> note;  // only when the wanted name was taken
};

// "<parent>/.nivora-convert-<uuid>", hidden by its leading point.
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> make_temp_dir(const std::filesystem::path& parent);

// The first free "<stem>.<ext>", "<stem> (2).<ext>" … "<stem> (999).<ext>" in the folder.
[[nodiscard]] std::filesystem::path unique_output_path(const std::filesystem::path& folder, std::string_view stem,
                                                       std::string_view extension);

// Moves `from` to the first free name for the stem and extension: never over an existing file, even one that
// appears between the look and the move (the rename refuses to replace; the next free name is then taken).
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> place_under_free_name(
    const std::filesystem::path& from, const std::filesystem::path& folder, std::string_view stem,
    std::string_view extension);

// Runs the converter in a work folder inside `out_dir` and places what it made; the work folder is gone
// afterwards, whatever happened.
[[nodiscard]] std::expected<std::vector<ConvertedFile>, base::Failure> convert_file_outputs(
    ConverterRun run, const std::filesystem::path& out_dir);

// "1536 байт" is "1,5 КБ": sizes as the replies write them.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace nivora::convert
