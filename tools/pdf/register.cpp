// The PDF tools as the registry knows them. This file is compiled into the tools library itself: the
// handlers it names are the PDF code's own or, in the executable, the loader's forwarding entries.
#include "tools/pdf/pdf_text.hpp"
#include "tools/pdf/pdf_tools.hpp"

namespace nivora::tools::pdf {

void register_pdf_tools(ToolRegistry& registry) {
  using enum PathUse;
  // A call with `ocr` true is page recognition, which another owner serves.
  registry.add({.name = "read_pdf", .paths = {{"path", read}}, .handler = value(read_pdf), .yields_to = "ocr"});
  registry.add({"pdf_pages", {{"path", write}, {"paths[]", read}, {"destination", write}}, page_files(pdf_pages)});
}

}  // namespace nivora::tools::pdf
