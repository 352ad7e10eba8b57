// The Word package and its reading model: every part of a .docx in memory, and the body read into
// paragraphs and tables with their plain text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/failure.hpp"

namespace nivora::tools::docx {

// Limits of what a package may unpack to, so that a small archive cannot fill the memory. Every part
// is held, and the main part once more as text, while its body is read: the defaults keep one call
// within the quarter gigabyte a reading tool may add to the process (the body of a thousand-page
// document is some tens of megabytes).
struct ZipLimits {
  std::uint64_t entry_bytes = 64ULL << 20;
  std::uint64_t total_bytes = 128ULL << 20;
};

struct PackagePart {
  std::string name;
  std::string data;
};

struct DocxPackage {
  std::vector<PackagePart> parts;             // archive order
  std::string document_xml;                   // word/document.xml as UTF-8 (invalid bytes replaced)
  std::map<std::string, std::string> styles;  // style id → style name
  std::uint64_t comments = 0;
};

struct DocxParagraph {
  std::string text;
  std::optional<std::string> style;
};
struct DocxTable {
  std::vector<std::vector<std::string>> rows;
};
using DocxBlock = std::variant<DocxParagraph, DocxTable>;

struct DocxBody {
  std::vector<DocxBlock> blocks;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
};

// `path` is absolute; messages show it as the caller passed it.
[[nodiscard]] std::expected<DocxPackage, base::Failure> open_docx(const std::filesystem::path& path,
                                                                  const ZipLimits& limits = {});

// Text boxes are read: the paragraphs of a box become blocks of their own right after the paragraph
// that holds them, which keeps its own text; the fallback copy that a document keeps for old readers
// (mc:Fallback) is skipped, so a box is read once.
[[nodiscard]] std::expected<DocxBody, base::Failure> parse_docx_body(std::string_view document_xml);

// The text of the main document part for content search: all character data, a line feed after
// each paragraph.
[[nodiscard]] std::expected<std::string, base::Failure> docx_plain_text(const std::filesystem::path& path,
                                                                        const ZipLimits& limits = {});

}  // namespace nivora::tools::docx
