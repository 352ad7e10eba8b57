// The spreadsheet tools as the registry knows them: name, path arguments, handler and result kind.
#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools::sheets {

void register_sheet_tools(ToolRegistry& registry) {
  using enum PathUse;
  registry.add({"read_xlsx", {{"path", read}}, value(read_xlsx)});
  registry.add({"xlsx_edit", {{"path", write}, {"output", write}}, written_file_details(xlsx_edit, "xlsx")});
  registry.add({"xlsx_inspect", {{"path", read}}, value(xlsx_inspect)});
  registry.add({"table_query", {{"path", read}}, value(table_query)});
  registry.add({"csv_read", {{"path", read}}, value(csv_read)});
  registry.add({"csv_write", {{"path", write}}, written_file_details(csv_write, "file")});
  registry.add({"create_xlsx", {{"path", write}}, written_file(create_xlsx, "xlsx")});
}

}  // namespace nivora::tools::sheets
