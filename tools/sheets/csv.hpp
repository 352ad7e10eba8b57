// Reading and writing delimited text files: encodings, delimiter detection, quoting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::sheets {

inline constexpr std::uint64_t kCsvSizeLimit = 52'428'800;

struct CsvFile {
  std::vector<std::vector<std::string>> records;
  std::string encoding;         // "utf-8", "windows-1251" or "cp866"
  std::string delimiter = ";";  // one character, UTF-8
};

// Reads, decodes and parses a delimited file; delimiter and encoding are detected when not given.
[[nodiscard]] std::expected<CsvFile, std::string> read_csv_file(const std::filesystem::path& path,
                                                                std::optional<std::string> delimiter,
                                                                std::optional<std::string> encoding);
// The bytes of a delimited file as text with its encoding label (the reading rules of read_csv_file).
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> decode_csv_bytes(
    std::string_view bytes, const std::optional<std::string>& encoding);
[[nodiscard]] std::string detect_delimiter(std::string_view text);
[[nodiscard]] std::vector<std::vector<std::string>> parse_csv_text(std::string_view text, std::string_view delimiter);

// The `delimiter` argument: one character, or a word for the tab.
[[nodiscard]] std::expected<std::string, std::string> parse_delimiter_arg(std::string_view text);
// The delimiter as replies show it: "\t" for the tab.
[[nodiscard]] std::string delimiter_label(std::string_view delimiter);

}  // namespace nivora::tools::sheets
