// pdf_pages: info, merge, split, rotate, extract and delete on PDF pages, every write staged and insured.
#include <limits>

#include "base/files.hpp"
#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/pdf/pdf_document.hpp"
#include "tools/pdf/pdf_tools.hpp"
#include "tools/staged_write.hpp"

namespace nivora::tools::pdf {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<PageFiles, base::Failure>;

// Null means that the key is absent or `args` is no object. A key holding a JSON null still gives
// a pointer, so callers check the type as well. The pointer leads into `args` and is valid as long
// as that is.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// `destination` when it is a string that is not blank, made absolute.
std::expected<std::optional<fs::path>, base::Failure> optional_destination(const Json& args) {
  // Two kinds of absence are kept apart: an empty optional lets the operation use its default
  // place, while an error means that the given path could not be made absolute.
  auto text = files::optional_string_arg(args, "destination");
  if (!text || base::trim_unicode_space(*text).empty()) return std::optional<fs::path>{};
  auto path = absolute_path(*text);
  if (!path) return std::unexpected(path.error());
  return std::optional<fs::path>(*path);
}

// Blank text counts as no selection, which makes `rotate` turn the whole document.
// `extract_or_delete` does not use this, since it must be told its pages.
std::optional<std::string> page_selection_arg(const Json& args) {
  auto text = files::optional_string_arg(args, "pages");
  if (!text || base::trim_unicode_space(*text).empty()) return std::nullopt;
  return text;
}

std::vector<std::uint32_t> every_page(std::size_t count) {
  std::vector<std::uint32_t> pages(count);
  for (std::size_t i = 0; i < count; ++i) pages[i] = static_cast<std::uint32_t>(i + 1);
  return pages;
}

std::uint32_t total_of(const PdfDocument& document) {
  // Page numbers are 32-bit throughout, so a larger count is capped and not cut to its low bits.
  return static_cast<std::uint32_t>(std::min<std::size_t>(document.page_count(), UINT32_MAX));
}

Outcome info(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto document = open_pdf_document(*path);
  if (!document) return std::unexpected(document.error());
  const std::size_t count = document->page_count();
  Json rotation = Json::array();
  Json rotated = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    // `page_rotation` counts from 0, while the reply numbers pages from 1.
    const int r = page_rotation(*document, i);
    rotation.push_back(Json{{"page", i + 1}, {"rotate", r}});
    if (r != 0) rotated.push_back(i + 1);
  }
  Json reply{{"operation", "info"},
             {"path", path_text(*path)},
             {"pages", count},
             {"rotation", std::move(rotation)},
             {"rotated_pages", std::move(rotated)}};
  // Nothing is written, so there are no files and no backup. That is also why a document with
  // locked attachments can be shown here although the writing operations refuse it.
  return PageFiles{{}, std::nullopt, std::move(reply)};
}

Outcome merge(const Json& args) {
  const Json* paths = member(args, "paths");
  if (paths == nullptr || !paths->is_array() || paths->size() < 2) {
    return std::unexpected(std::string("merge: нужен массив paths минимум из двух PDF в нужном порядке"));
  }
  std::vector<fs::path> sources;
  // The paths and the destination are checked before the first document is opened, so a malformed
  // argument costs no parsing.
  for (const auto& item : *paths) {
    if (!item.is_string()) return std::unexpected(std::string("paths — строки путей"));
    auto path = absolute_path(item.get_ref<const std::string&>());
    if (!path) return std::unexpected(path.error());
    sources.push_back(*path);
  }
  auto destination = destination_path_arg(args);
  if (!destination) return std::unexpected(destination.error());
  std::vector<PdfDocument> documents;
  Json listed = Json::array();
  for (const auto& source : sources) {
    // The sources are all loaded before anything is saved, so one that cannot be opened leaves the
    // destination as it was.
    auto document = open_pdf_document(source);
    if (!document) return std::unexpected(document.error());
    // Read before the move below, which leaves `document` without its qpdf object.
    listed.push_back(Json{{"pages", document->page_count()}, {"path", path_text(source)}});
    documents.push_back(std::move(*document));
  }
  auto merged = copy_pdf_pages(std::move(documents));
  if (!merged) return std::unexpected(merged.error());
  const std::size_t pages = merged->page_count();
  auto backup = save_pdf_document(*merged, *destination);
  if (!backup) return std::unexpected(backup.error());
  Json reply{{"operation", "merge"}, {"pages", pages}, {"sources", std::move(listed)}};
  return PageFiles{{path_text(*destination)}, *backup, std::move(reply)};
}

Outcome split(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto document = open_pdf_document(*path);
  if (!document) return std::unexpected(document.error());
  const std::uint32_t n = total_of(*document);
  auto destination = optional_destination(args);
  if (!destination) return std::unexpected(destination.error());
  // Here the destination is a folder, unlike in the other operations, where it names the file. By
  // default the parts land next to the source.
  const fs::path folder = destination->value_or(path->has_parent_path() ? path->parent_path() : fs::path("."));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));

  std::vector<std::vector<std::uint32_t>> parts;
  // A missing, empty or non-array `ranges` means one file per page.
  if (const Json* ranges = member(args, "ranges"); ranges != nullptr && ranges->is_array() && !ranges->empty()) {
    for (const auto& range : *ranges) {
      // The ranges are all parsed before the first part is saved, so a bad one does not leave half
      // of the files behind.
      auto part = split_range_part(range, n);
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
  } else {
    parts = one_page_parts(n);
  }
  const std::string stem = pdf_file_stem(*path);
  std::vector<std::string> written;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // `keep_pdf_pages` removes pages for good, so each part starts from a fresh parse of the bytes
    // in memory. The file is not read again, and a change on disk in between cannot mix versions.
    auto copy = document->reload(path_text(*path));
    if (!copy) return std::unexpected("PDF не открыт: " + path_text(*path) + ": " + copy.error());
    if (auto kept = keep_pdf_pages(*copy, parts[k]); !kept) return std::unexpected(kept.error());
    // For report.pdf with the ranges "1-3" and "5" the names are report_часть1.pdf and
    // report_стр5.pdf. A single page is named by its page number, a longer part by its place among
    // all parts.
    const std::string name = parts[k].size() == 1 ? stem + "_стр" + std::to_string(parts[k][0]) + ".pdf"
                                                  : stem + "_часть" + std::to_string(k + 1) + ".pdf";
    const fs::path output = folder / name;
    auto saved = save_pdf_document(*copy, output);
    // Parts saved before a failure stay on disk.
    if (!saved) return std::unexpected(saved.error());
    written.push_back(path_text(output));
  }
  Json reply{{"files", written.size()}, {"operation", "split"}, {"source_pages", n}};
  return PageFiles{std::move(written), std::nullopt, std::move(reply)};
}

Outcome rotate(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  const Json* angle_value = member(args, "angle");
  // A fractional type is refused even for a whole value, so 90.0 does not pass.
  if (angle_value == nullptr || !(angle_value->is_number_integer())) {
    return std::unexpected(std::string("rotate: нужен angle 90, 180 или 270"));
  }
  // Large unsigned values would wrap in the signed conversion below: 18446744073709551526 would
  // turn into -90 and be accepted.
  if (angle_value->is_number_unsigned() &&
      angle_value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string("rotate: нужен angle 90, 180 или 270"));
  }
  const std::int64_t angle = angle_value->get<std::int64_t>();
  if (angle != 90 && angle != 180 && angle != 270 && angle != -90) {
    return std::unexpected(std::string("rotate: angle — 90, 180 или 270"));
  }
  auto document = open_pdf_document(*path);
  if (!document) return std::unexpected(document.error());
  const std::uint32_t n = total_of(*document);
  std::vector<std::uint32_t> selection = every_page(n);
  if (auto text = page_selection_arg(args)) {
    auto selected = select_pdf_pages(*text, n);
    if (!selected) return std::unexpected(selected.error());
    selection = std::move(*selected);
  }
  // One slot more than there are pages, so that page numbers index it directly; slot 0 stays
  // unused. `select_pdf_pages` returns numbers from 1 to n, which keeps the writes in range.
  std::vector<bool> chosen(n + 1, false);
  for (auto p : selection) chosen[p] = true;
  for (std::uint32_t p = 1; p <= n; ++p) {
    if (!chosen[p]) continue;
    // The turns happen in memory only, so an error here or in the destination leaves the file on
    // disk unchanged.
    if (auto turned = rotate_page(*document, p - 1, static_cast<int>(angle)); !turned) {
      return std::unexpected(turned.error());
    }
  }
  auto destination = optional_destination(args);
  if (!destination) return std::unexpected(destination.error());
  // Without a destination the source itself is replaced, unlike extract and delete, which choose a
  // new name.
  const fs::path output = destination->value_or(*path);
  auto backup = save_pdf_document(*document, output);
  if (!backup) return std::unexpected(backup.error());
  Json reply{{"angle", angle}, {"operation", "rotate"}, {"pages", selection}};
  return PageFiles{{path_text(output)}, *backup, std::move(reply)};
}

Outcome extract_or_delete(const Json& args, bool extract) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto document = open_pdf_document(*path);
  if (!document) return std::unexpected(document.error());
  const std::uint32_t n = total_of(*document);
  auto text = required_str_arg(args, "pages");
  if (!text) return std::unexpected(text.error());
  auto selection = select_pdf_pages(*text, n);
  if (!selection) return std::unexpected(selection.error());
  // Both operations come down to a list of pages to keep. For "2,4" in a five-page document,
  // extract keeps 2 and 4, and delete keeps 1, 3 and 5.
  const std::vector<std::uint32_t> kept = extract ? *selection : pages_not_selected(*selection, n);
  // Only delete can get here, by naming every page, as `select_pdf_pages` does not return an empty
  // selection.
  if (kept.empty()) return std::unexpected(std::string("После удаления не останется ни одной страницы"));
  if (auto done = keep_pdf_pages(*document, kept); !done) return std::unexpected(done.error());
  auto destination = optional_destination(args);
  if (!destination) return std::unexpected(destination.error());
  const fs::path folder = path->has_parent_path() ? path->parent_path() : fs::path(".");
  // The added ending keeps the default result apart from the source: report.pdf becomes
  // report_выбранные.pdf or report_без_страниц.pdf in the same folder.
  const fs::path output =
      destination->value_or(folder / (pdf_file_stem(*path) + (extract ? "_выбранные" : "_без_страниц") + ".pdf"));
  // Counted after the removal, so this is the size of the result; `n` still holds that of the
  // source.
  const std::size_t pages = document->page_count();
  auto backup = save_pdf_document(*document, output);
  if (!backup) return std::unexpected(backup.error());
  Json reply{{"kept", kept}, {"operation", extract ? "extract" : "delete"}, {"pages", pages}, {"source_pages", n}};
  return PageFiles{{path_text(output)}, *backup, std::move(reply)};
}

}  // namespace

std::expected<fs::path, base::Failure> destination_path_arg(const Json& args) {
  return files::required_path_arg(args, "destination");
}

std::string pdf_file_stem(const fs::path& path) {
  const std::string name = files::last_component(path);
  // These names give no usable stem, so a fixed word takes their place.
  if (name.empty() || name == "." || name == "..") return "документ";
  const auto dot = name.rfind('.');
  // Only the last extension goes: "a.b.pdf" gives "a.b". A name whose only dot comes first, such
  // as ".pdf", is kept whole, as cutting it would leave nothing.
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// One string makes one output file, even when it has several pieces: "1-3,7" is a single part of
// four pages.
std::expected<std::vector<std::uint32_t>, base::Failure> split_range_part(const Json& range, std::uint32_t total) {
  if (!range.is_string()) return std::unexpected(std::string("ranges — строки вида 1-3"));
  return select_pdf_pages(range.get_ref<const std::string&>(), total);
}

std::vector<std::uint32_t> pages_not_selected(const std::vector<std::uint32_t>& selection, std::uint32_t total) {
  // Widened before the addition, so that the largest 32-bit total does not wrap to a size of 0.
  std::vector<bool> chosen(static_cast<std::size_t>(total) + 1, false);
  for (auto p : selection) {
    // Numbers beyond the total are ignored, so a caller may pass a selection that was not checked
    // against it.
    if (p <= total) chosen[p] = true;
  }
  std::vector<std::uint32_t> rest;
  for (std::uint32_t p = 1; p <= total; ++p) {
    if (!chosen[p]) rest.push_back(p);
  }
  return rest;
}

std::vector<std::vector<std::uint32_t>> one_page_parts(std::uint32_t total) {
  std::vector<std::vector<std::uint32_t>> parts;
  // A total of 0 gives no parts, and `split` then saves no file.
  for (std::uint32_t p = 1; p <= total; ++p) parts.push_back({p});
  return parts;
}

std::expected<std::optional<std::string>, base::Failure> save_pdf_document(PdfDocument& document,
                                                                           const fs::path& output) {
  // Folders come first, because the write needs an existing folder to put the file in.
  if (auto made = ensure_parent_dirs(output); !made) return std::unexpected(made.error());
  // The document is written and read back inside the callback, so a failed check in
  // `write_pdf_file` is handed to `write_staged` as the callback's result.
  auto backup = write_staged(output, "pdf_pages", [&](int fd) { return write_pdf_file(document, fd); });
  if (!backup) {
    if (backup.error().backup) return std::unexpected(backup.error().text);
    return std::unexpected("PDF не сохранён: " + path_text(output) + ": " + backup.error().text);
  }
  return *backup;
}

std::expected<PageFiles, base::Failure> pdf_pages(const Json& args) {
  auto operation = required_str_arg(args, "operation");
  if (!operation) return std::unexpected(operation.error());
  // Names are matched exactly, including case, so "Merge" ends in the error below.
  if (*operation == "info") return info(args);
  if (*operation == "merge") return merge(args);
  if (*operation == "split") return split(args);
  if (*operation == "rotate") return rotate(args);
  if (*operation == "extract") return extract_or_delete(args, true);
  if (*operation == "delete") return extract_or_delete(args, false);
  return std::unexpected("Операция «" + *operation + "» неизвестна: merge, extract, delete, split, rotate, info");
}

}  // namespace nivora::tools::pdf
