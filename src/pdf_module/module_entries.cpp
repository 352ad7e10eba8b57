// The one symbol the PDF module exports: the table of its entries. The module is built with hidden
// visibility, so its calls stay inside it even where the executable defines the same names.
#include "src/pdf_module/pdf_module.hpp"
#include "tools/pdf/pdf_tools.hpp"
#include "tools/pdf/render.hpp"

extern "C" __attribute__((visibility("default"))) const nivora::pdf_module::Entries* nivora_pdf_module_entries() {
  using namespace nivora;
  static const pdf_module::Entries entries{
      pdf_module::kEntriesVersion,
      static_cast<std::expected<nlohmann::json, base::Failure> (*)(const nlohmann::json&)>(&tools::pdf::read_pdf),
      &tools::pdf::pdf_pages,
      &tools::pdf::poppler_page_texts,
      &tools::pdf::pdf_text_for_app,
      &tools::pdf::requested_pdf_pages,
      &tools::pdf::format_page_ranges,
      &tools::pdf::render_pdf_pages,
  };
  return &entries;
}
