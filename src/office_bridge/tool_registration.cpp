// Registers the live Word and Excel tools: each runs over the application's one office bridge.
#include "src/office_bridge/bridge.hpp"
#include "src/office_bridge/office_tools.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::office_bridge {

namespace {

std::expected<tools::ValueWithFile, base::Failure> reply_of(OfficeOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::optional<tools::ProducedFile> file;
  if (outcome->file) file = tools::ProducedFile{outcome->file->path, outcome->file->kind};
  return tools::ValueWithFile{std::move(outcome->value), std::move(file)};
}

std::expected<tools::ValueWithFile, base::Failure> word_handler(const tools::ToolCall& call) {
  return reply_of(word_tool(call.name(), call.args(), com_bridge_call));
}

std::expected<tools::ValueWithFile, base::Failure> excel_handler(const tools::ToolCall& call) {
  return reply_of(excel_tool(call.name(), call.args(), com_bridge_call));
}

}  // namespace

void register_office_tools(tools::ToolRegistry& registry) {
  using enum tools::PathUse;
  // `doc` and `book` name an open document or a file; only the files a tool writes or reads by path count.
  for (std::string_view name : {"word_open_docs", "word_read", "word_edit", "word_print"}) {
    registry.add({name, {}, tools::value_with_file(word_handler)});
  }
  registry.add({"word_save", {{"output", write}}, tools::value_with_file(word_handler)});
  registry.add(
      {"word_compare", {{"from", read}, {"to", read}, {"output", write}}, tools::value_with_file(word_handler)});
  for (std::string_view name :
       {"excel_open_books", "excel_read", "excel_apply", "excel_pivot", "excel_chart", "excel_print", "excel_close"}) {
    registry.add({name, {}, tools::value_with_file(excel_handler)});
  }
  registry.add({"excel_save", {{"output", write}}, tools::value_with_file(excel_handler)});
}

}  // namespace nivora::office_bridge
