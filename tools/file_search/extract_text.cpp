// Text extraction by file type.
#include "tools/file_search/extract_text.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "base/text.hpp"
#include "tools/docx/package.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/sheets/workbook_text.hpp"

namespace nivora::tools::files {
namespace {

// Turns a file into searchable text, its extension choosing a document reader, the plain-text path
// or no reader at all. extract_text_for_search gives the text alone; extract_text_to_match adds a
// lower-cased copy where one is needed, taking plain text from its raw bytes and documents through
// extract_text_for_search. A result is a failure, an empty optional for a file passed over, or the
// text. Extensions are compared exactly, so they must come in lower case and without the dot.
constexpr std::array<std::string_view, 21> kPlainTextExtensions = {"txt", "csv", "tsv",  "xml",  "htm", "html", "log",
                                                                   "ini", "yml", "yaml", "json", "rtf", "sql",  "bat",
                                                                   "ps1", "eml", "md",   "py",   "js",  "ts",   "sh"};

// The bytes of a plain-text file within the limit; nothing over it or for what is no regular file.
std::expected<std::optional<std::string>, base::Failure> plain_text_bytes(const std::string& path,
                                                                          std::optional<std::uint64_t> size) {
  // A size from the caller stands for the regular-file check too. Otherwise stat follows links, so
  // a link to a regular file is read and a FIFO is passed over before a read could block on it.
  if (!size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
    size = static_cast<std::uint64_t>(st.st_size);
  }
  // The limit itself is allowed: 5242880 bytes are read, 5242881 give nothing.
  if (*size > kPlainTextLimit) return std::optional<std::string>{};
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

bool is_plain_text_extension(std::string_view extension) {
  for (const auto ext : kPlainTextExtensions) {
    if (ext == extension) return true;
  }
  return false;
}

// Keep in step with the branches of extract_text_for_search: an extension added only here falls
// through them and gives nothing.
bool is_document_extension(std::string_view extension) {
  return extension == "docx" || extension == "pdf" || extension == "xlsx" || extension == "xlsm" ||
         extension == "xls" || extension == "ods";
}

SearchText plain_text_to_match(std::string bytes) {
  // Nearly every text file: UTF-8 without a byte-order mark, matched in its own bytes.
  if (!std::string_view(bytes).starts_with("\xEF\xBB\xBF") && lowers_char_by_char(bytes)) {
    // The empty second member tells the matcher to search the text itself, which spares a lowered
    // copy.
    return SearchText{std::move(bytes), std::nullopt};
  }
  // Reached with a byte-order mark or when the bytes fail the check; the result then holds two
  // strings, the text and its lower case.
  auto folded = decode_and_lower(std::move(bytes));
  return SearchText{std::move(folded.text), std::move(folded.low)};
}

std::expected<std::optional<std::string>, base::Failure> extract_text_for_search(
    const std::string& path, const std::string& extension, std::optional<std::uint64_t> regular_file_size) {
  // Plain-text files are left out here because plain_text_bytes makes the same check for them.
  if (is_document_extension(extension) && !regular_file_size) {
    // The document readers open the file themselves: a FIFO or device named like a document is
    // passed by before they could wait on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  }
  if (extension == "docx") {
    auto text = docx::docx_plain_text(path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  if (extension == "pdf") {
    auto pages = pdf::poppler_page_texts(path);
    if (!pages) return std::unexpected(pages.error());
    std::string text;
    // The line feed keeps the last word of a page apart from the first of the next: "ab" and "cd"
    // become "ab\ncd\n".
    for (const auto& page : *pages) (text += page) += '\n';
    return std::optional<std::string>(std::move(text));
  }
  if (extension == "xlsx" || extension == "xlsm" || extension == "xls" || extension == "ods") {
    auto text = sheets::workbook_plain_text(path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  // An unknown extension counts as passed over, not as a failure, and the file is never touched.
  if (!is_plain_text_extension(extension)) return std::optional<std::string>{};
  auto bytes = plain_text_bytes(path, regular_file_size);
  // A failure and an empty optional both go back as they are; past this line there are bytes to
  // decode.
  if (!bytes || !*bytes) return bytes;
  return std::optional<std::string>(decode_owned_text(std::move(**bytes)).text);
}

std::expected<std::optional<SearchText>, base::Failure> extract_text_to_match(
    const std::string& path, const std::string& extension, std::optional<std::uint64_t> regular_file_size) {
  // Handled before extract_text_for_search, which would decode the bytes and lose the chance to
  // match them in place.
  if (is_plain_text_extension(extension)) {
    auto bytes = plain_text_bytes(path, regular_file_size);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<SearchText>{};
    return std::optional<SearchText>(plain_text_to_match(std::move(**bytes)));
  }
  auto text = extract_text_for_search(path, extension, regular_file_size);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<SearchText>{};
  if (lowers_char_by_char(**text)) return std::optional<SearchText>(SearchText{std::move(**text), std::nullopt});
  // Made in its own statement because the next one moves the text away.
  std::string low = base::lower_text(**text);
  return std::optional<SearchText>(SearchText{std::move(**text), std::move(low)});
}

}  // namespace nivora::tools::files
