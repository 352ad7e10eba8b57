// Registers convert_file and convert_document.
#include "src/convert/convert_document.hpp"
#include "src/convert/convert_file.hpp"
#include "tools/paths.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::convert {

namespace {

// Adapts convert_file to the result shape that paths_and_value wraps: paths and data are moved out
// of the conversion result, and a failure is passed on as it came.
std::expected<tools::PathsAndValue, base::Failure> convert_file_handler(const Json& args,
                                                                        const tools::CancelToken* cancel) {
  auto converted = convert_file(args, cancel);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return tools::PathsAndValue{std::move(converted->paths), std::move(converted->data)};
}

std::expected<tools::WrittenDocument, base::Failure> convert_document_handler(const Json& args,
                                                                              const tools::CancelToken* cancel) {
  // The engines are an argument of convert_document, so the choice of the real ones is made here
  // and not inside the conversion.
  auto converted = convert_document(args, real_document_engines(), cancel);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return tools::WrittenDocument{tools::path_text(converted->output), converted->backup_id,
                                std::move(converted->result)};
}

}  // namespace

void register_convert_tools(tools::ToolRegistry& registry) {
  using enum tools::PathUse;
  // Handler and wrapper go in pairs: PathsAndValue with paths_and_value, WrittenDocument with
  // written_document. Both `path` and `paths[]` are declared as read, and only `output` as write.
  registry.add({"convert_file",
                {{"path", read}, {"paths[]", read}, {"output", write}},
                tools::paths_and_value(convert_file_handler)});
  registry.add(
      {"convert_document", {{"path", read}, {"output", write}}, tools::written_document(convert_document_handler)});
}

}  // namespace nivora::convert
