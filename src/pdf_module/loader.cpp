// The executable's side of the PDF module: its load (once per process) and the PDF entries the tools
// call, which wait for the load and forward to the module.
#include "base/modules.hpp"
#include "src/pdf_module/pdf_module.hpp"
#include "tools/trace.hpp"

namespace nivora::pdf_module {

namespace {

namespace fs = std::filesystem;
using Loaded = std::expected<const Entries*, base::Failure>;

// Gives every load failure the same opening words. Each failure is wrapped once, where it arises,
// so callers pass the text on as it is.
std::string unavailable(const std::string& why) {
  return "Инструменты PDF недоступны: " + why;
}

// Only the failure to find the path is wrapped here; load_module has already put the prefix on its
// own errors, and wrapping them again would double it.
Loaded load_next_to_executable() {
  auto path = base::module_path(kModuleFile);
  if (!path) return std::unexpected(unavailable(path.error()));
  return load_module(*path);
}

Loaded load_once() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others block until the lambda returns. A failure is kept like a success, so the trace gets one
  // line and the load is not tried again in this process.
  static const Loaded loaded = [] {
    Loaded result = load_next_to_executable();
    if (!result) tools::trace_note_line("pdf", result.error());
    return result;
  }();
  return loaded;
}

}  // namespace

Loaded load_module(const fs::path& path) {
  auto function = base::module_function(path, kEntriesSymbol);
  if (!function) return std::unexpected(unavailable(function.error()));
  // The cast must match the signature of the exported function in module_entries.cpp, since a
  // symbol looked up by name carries no type to check.
  auto* table = reinterpret_cast<const Entries* (*)()>(*function);
  const Entries* loaded = table();
  // The order matters: null is ruled out before the table is read, and the version before the
  // pointers, whose layout it vouches for. With kEntriesVersion at 2, a table saying 1 is refused
  // without reading them. The wrappers below call the pointers unchecked, so a new entry needs its
  // null test here too.
  if (loaded == nullptr || loaded->version != kEntriesVersion || loaded->read_pdf == nullptr ||
      loaded->pdf_pages == nullptr || loaded->poppler_page_texts == nullptr || loaded->pdf_text_for_app == nullptr ||
      loaded->requested_pdf_pages == nullptr || loaded->format_page_ranges == nullptr ||
      loaded->render_pdf_pages == nullptr) {
    return std::unexpected(unavailable("модуль " + path.string() + " другой версии"));
  }
  // The table is a static object inside the module, so the pointer holds only while the module
  // stays mapped.
  return loaded;
}

Loaded entries() {
  return load_once();
}

}  // namespace nivora::pdf_module

// The PDF entries the tools library calls (the tool registry, the text extraction of files).
namespace nivora::tools::pdf {

// Going through the table reaches the module's read_pdf; a plain call by this name would come back
// to this wrapper. The error returned may be the load's or the module's own.
std::expected<Json, base::Failure> read_pdf(const Json& args) {
  auto loaded = pdf_module::entries();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->read_pdf(args);
}

std::expected<PageFiles, base::Failure> pdf_pages(const Json& args) {
  auto loaded = pdf_module::entries();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->pdf_pages(args);
}

std::expected<PageTexts, base::Failure> poppler_page_texts(const std::filesystem::path& path) {
  auto loaded = pdf_module::entries();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->poppler_page_texts(path);
}

std::expected<PageTexts, base::Failure> pdf_text_for_app(const std::filesystem::path& path,
                                                         const PdfTextExtractor& extractor) {
  auto loaded = pdf_module::entries();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->pdf_text_for_app(path, extractor);
}

std::expected<std::vector<std::uint32_t>, base::Failure> requested_pdf_pages(const Json& args, std::size_t page_count) {
  auto loaded = pdf_module::entries();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->requested_pdf_pages(args, page_count);
}

// Only reached after a load succeeded (the recognition reads the page texts first).
std::string format_page_ranges(const std::vector<std::uint32_t>& pages) {
  auto loaded = pdf_module::entries();
  if (!loaded) return {};
  return (*loaded)->format_page_ranges(pages);
}

// The loader checks the version number and nulls, not parameter types, so a change to this
// signature must also be made in Entries and the module.
std::expected<std::vector<RenderedPage>, base::Failure> render_pdf_pages(std::string_view path,
                                                                         const std::vector<std::uint32_t>& pages,
                                                                         unsigned dpi, unsigned max_side) {
  auto loaded = pdf_module::entries();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->render_pdf_pages(path, pages, dpi, max_side);
}

}  // namespace nivora::tools::pdf
