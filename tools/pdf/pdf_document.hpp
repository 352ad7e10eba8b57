// PDF files as qpdf documents held in memory, page selections such as 1-3,7, merging several documents
// into one and reducing a document to chosen pages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

class QPDF;

namespace nivora::tools::pdf {

// A loaded document. qpdf reads stream data lazily from the bytes it was loaded from, so the bytes (and,
// for a merged document, its sources) live as long as the document.
struct PdfDocument {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<QPDF> qpdf;
  std::vector<PdfDocument> sources;
  std::string minimum_version;  // the lowest PDF version the writer may give it, empty for its own
  // Only its attached files are encrypted, with a password we do not have: its pages read as in any
  // other document, but it is never written, as that would garble the attachments.
  bool attachments_locked = false;

  PdfDocument();
  ~PdfDocument();
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  [[nodiscard]] std::size_t page_count() const;
  // A fresh, independent document loaded again from the same bytes.
  [[nodiscard]] std::expected<PdfDocument, base::Failure> reload(const std::string& description) const;
};

// "Файл не найден: <path>" for a missing path or a folder; "PDF не открыт: <path>: <error>" when the
// file cannot be read or parsed. Damaged files are repaired where qpdf can, and a page tree that leads
// back into itself is made flat, each page taken once in the order a reader meets it.
[[nodiscard]] std::expected<PdfDocument, base::Failure> open_pdf_document(const std::filesystem::path& path);
[[nodiscard]] std::expected<PdfDocument, base::Failure> load_pdf_bytes(std::shared_ptr<const std::string> bytes,
                                                                       const std::string& description);

// Distinct page numbers in the order the text first names them, each piece checked against `total`.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, base::Failure> select_pdf_pages(std::string_view text,
                                                                                        std::uint32_t total);

// One new document with every page of the given documents in order, in a flat page tree. Attributes a
// page inherits (resources, media box, crop box, rotation) are pushed down to it first, so no page loses
// its fonts, size or turn. The catalog entries of the last document, except its page tree and
// outlines, are carried over.
[[nodiscard]] std::expected<PdfDocument, base::Failure> copy_pdf_pages(std::vector<PdfDocument> documents);

// Removes every page not in `keep`; the remaining pages keep their order. A page tree that qpdf
// cannot take a page out of (its /Count does not match after it was made flat) is an error.
[[nodiscard]] std::expected<void, base::Failure> keep_pdf_pages(PdfDocument& document,
                                                                const std::vector<std::uint32_t>& keep);

// The document written through `fd`, an empty file open for reading and writing (qpdf's writer:
// unreachable objects left out, streams compressed). Every write is checked, and the file is read
// back to hold every byte written and to end with the end-of-file marker. A document made from one
// whose attachments are locked is refused.
[[nodiscard]] std::expected<void, base::Failure> write_pdf_file(PdfDocument& document, int fd);
// The document written to memory.
[[nodiscard]] std::expected<std::string, base::Failure> write_pdf_memory(PdfDocument& document);

// A rotation as a page's own or inherited /Rotate integer normalised into 0..359, else 0.
[[nodiscard]] int page_rotation(PdfDocument& document, std::size_t index);
// Turns the page by `angle` relative to its current rotation.
[[nodiscard]] std::expected<void, base::Failure> rotate_page(PdfDocument& document, std::size_t index, int angle);

// qpdf's message without its file prefix.
[[nodiscard]] std::string qpdf_error_text(const std::exception& error);

}  // namespace nivora::tools::pdf
