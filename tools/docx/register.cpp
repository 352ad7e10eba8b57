// The Word tools as the registry knows them: name, path arguments, handler and result kind.
#include "tools/docx/docx_tools.hpp"

namespace nivora::tools::docx {

void register_docx_tools(ToolRegistry& registry) {
  using enum PathUse;
  registry.add({"read_docx", {{"path", read}}, value(read_docx)});
  // A Markdown file an edit operation inserts is read like any path.
  registry.add({"docx_edit",
                {{"path", write}, {"output", write}, {"operations[].source", read}},
                written_file_details(docx_edit, "docx")});
  registry.add({"docx_compare", {{"from", read}, {"to", read}}, value(docx_compare)});
  registry.add({"create_docx", {{"path", write}, {"source", read}}, written_file(create_docx, "docx")});
}

}  // namespace nivora::tools::docx
