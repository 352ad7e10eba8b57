// The spreadsheet tools as the registry knows them: name, path arguments, handler and result kind.
#include <malloc.h>

#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools::sheets {
namespace {

// A reading tool whose memory goes back to the system when it returns. A sheet read whole is freed as the call
// ends, but the allocator keeps the pages of its millions of small blocks for the thread: without the trim every
// read of a large workbook left the app tens of megabytes bigger.
template <ToolResult (*Read)(const Json&)>
ToolResult released(const Json& args) {
  ToolResult result = Read(args);
  ::malloc_trim(0);
  return result;
}

}  // namespace

void register_sheet_tools(ToolRegistry& registry) {
  using enum PathUse;
  registry.add({"read_xlsx", {{"path", read}}, value(released<read_xlsx>)});
  registry.add({"xlsx_edit", {{"path", write}, {"output", write}}, written_file_details(xlsx_edit, "xlsx")});
  registry.add({"xlsx_inspect", {{"path", read}}, value(released<xlsx_inspect>)});
  registry.add({"table_query", {{"path", read}}, value(released<table_query>)});
  registry.add({"csv_read", {{"path", read}}, value(released<csv_read>)});
  registry.add({"csv_write", {{"path", write}}, written_file_details(csv_write, "file")});
  registry.add({"create_xlsx", {{"path", write}}, written_file(create_xlsx, "xlsx")});
}

}  // namespace nivora::tools::sheets
