// The tools library's registration: each owner registers its own tools; the Russian business helpers
// are registered here, as their library knows nothing of the tools library.
#include "ru-office/tools.hpp"
#include "tools/backup_tools.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/pdf/pdf_tools.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/system/run_command.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools {

namespace {

void register_russian_business_tools(ToolRegistry& registry) {
  registry.add({"calc", {}, value(ru::calc)});
  registry.add({"validate_ids", {}, value(ru::validate_ids)});
  registry.add({"business_days", {}, value(ru::business_days)});
  registry.add({"vacation_period", {}, value(ru::vacation_period)});
  registry.add({"amount_in_words", {}, value(ru::amount_in_words)});
  registry.add({"vat_calc", {}, value(ru::vat_calc)});
  registry.add({"format_ru", {}, value(ru::format_ru)});
}

}  // namespace

void register_library_tools(ToolRegistry& registry) {
  files::register_file_tools(registry);
  register_backup_tools(registry);
  sheets::register_sheet_tools(registry);
  docx::register_docx_tools(registry);
  pdf::register_pdf_tools(registry);
  register_russian_business_tools(registry);
  system::register_system_tools(registry);
}

const ToolRegistry& library_registry() {
  static const ToolRegistry registry = [] {
    ToolRegistry built;
    register_library_tools(built);
    return built;
  }();
  return registry;
}

}  // namespace nivora::tools
