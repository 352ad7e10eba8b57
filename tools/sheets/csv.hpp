// Reading and writing delimited text files: encodings, delimiter detection, quoting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace nivora::tools::sheets {

inline constexpr std::uint64_t kCsvSizeLimit = 52'428'800;
// Most memory the records one call keeps may take: with the decoded text of a file at the size limit beside them
// (twice that while a one-byte encoding is decoded) this stays within the 256 MB one call may add to the app.
inline constexpr std::uint64_t kCsvRecordBytes = 96ULL << 20;

struct CsvFile {
  std::vector<std::vector<std::string>> records;
  std::uint64_t total_records = 0;  // all the file's records, those outside the window asked for included
  std::size_t widest = 0;           // the most fields of any of them
  std::string encoding;             // "utf-8", "windows-1251" or "cp866"
  std::string delimiter = ";";      // one character, UTF-8
};

// The records to keep: `limit` records from the `offset`-th (0-based).
struct CsvWindow {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// Reads, decodes and parses a delimited file; delimiter and encoding are detected when not given. Only the
// records of `window` are kept when it is given; records that would take more than kCsvRecordBytes are refused.
[[nodiscard]] std::expected<CsvFile, base::Failure> read_csv_file(const std::filesystem::path& path,
                                                                  std::optional<std::string> delimiter,
                                                                  std::optional<std::string> encoding,
                                                                  std::optional<CsvWindow> window = std::nullopt);
// The bytes of a delimited file as text with its encoding label (the reading rules of read_csv_file).
[[nodiscard]] std::expected<std::pair<std::string, std::string>, base::Failure> decode_csv_bytes(
    std::string_view bytes, const std::optional<std::string>& encoding);
[[nodiscard]] std::string detect_delimiter(std::string_view text);
// Each record that holds a non-blank field, in order, handed to `visit` (which may take its fields); stops when
// `visit` returns false.
void for_each_csv_record(std::string_view text, std::string_view delimiter,
                         const std::function<bool(std::vector<std::string>&)>& visit);
[[nodiscard]] std::vector<std::vector<std::string>> parse_csv_text(std::string_view text, std::string_view delimiter);
// What one record takes in memory, kept in a list of records.
[[nodiscard]] std::uint64_t csv_record_bytes(const std::vector<std::string>& record);

// The `delimiter` argument: one character, or a word for the tab.
[[nodiscard]] std::expected<std::string, base::Failure> parse_delimiter_arg(std::string_view text);
// The delimiter as replies show it: "\t" for the tab.
[[nodiscard]] std::string delimiter_label(std::string_view delimiter);

}  // namespace nivora::tools::sheets
