// Text extraction by file type.
#include "tools/files/extract_text.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "tools/docx/package.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/sheets/workbook_text.hpp"

namespace nivora::tools::files {
namespace {

constexpr std::array<std::string_view, 21> kPlainTextExtensions = {"txt", "csv", "tsv",  "xml",  "htm", "html", "log",
                                                                   "ini", "yml", "yaml", "json", "rtf", "sql",  "bat",
                                                                   "ps1", "eml", "md",   "py",   "js",  "ts",   "sh"};

}  // namespace

std::expected<std::optional<std::string>, std::string> extract_text_for_search(const std::string& path,
                                                                               const std::string& extension) {
  if (extension == "docx") {
    auto text = docx::docx_plain_text(path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  if (extension == "pdf") {
    auto pages = pdf::poppler_page_texts(path);
    if (!pages) return std::unexpected(pages.error());
    std::string text;
    for (const auto& page : *pages) (text += page) += '\n';
    return std::optional<std::string>(std::move(text));
  }
  if (extension == "xlsx" || extension == "xlsm" || extension == "xls" || extension == "ods") {
    auto text = sheets::workbook_plain_text(path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  bool plain = false;
  for (const auto ext : kPlainTextExtensions) plain = plain || ext == extension;
  if (!plain) return std::optional<std::string>{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kPlainTextLimit) return std::optional<std::string>{};
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(decode_text(*bytes).text);
}

}  // namespace nivora::tools::files
