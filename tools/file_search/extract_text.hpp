// Plain text of a file for the content filter of search_files, chosen by the file's extension.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::files {

inline constexpr std::uint64_t kPlainTextLimit = 5ULL * 1024 * 1024;

// The text; nothing when the type has no text reader (yet) or a plain-text file is over 5 MiB; or
// the reader's failure text.
// `regular_file_size`: the size of the file when the caller has just seen that it is a regular file.
[[nodiscard]] std::expected<std::optional<std::string>, base::Failure> extract_text_for_search(
    const std::string& path, const std::string& extension, std::optional<std::uint64_t> regular_file_size = {});
// The same text for the content filter: either matched in place (`low` empty; lowers_char_by_char holds
// for it) or with its lower case to search.
struct SearchText {
  std::string text;
  std::optional<std::string> low;
};
[[nodiscard]] std::expected<std::optional<SearchText>, base::Failure> extract_text_to_match(
    const std::string& path, const std::string& extension, std::optional<std::uint64_t> regular_file_size = {});

// The extensions read as plain text (within kPlainTextLimit), and those of the document readers.
[[nodiscard]] bool is_plain_text_extension(std::string_view extension);
[[nodiscard]] bool is_document_extension(std::string_view extension);
// A plain-text file's bytes in the content filter's form, decoded by their own evidence.
[[nodiscard]] SearchText plain_text_to_match(std::string bytes);

}  // namespace nivora::tools::files
