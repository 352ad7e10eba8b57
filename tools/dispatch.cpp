// The tools library's dispatcher: the table of its 39 tools and the reply each result shape gives.
#include "tools/dispatch.hpp"

#include "ru-office/tools.hpp"
#include "tools/backup_tools.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/system/run_command.hpp"
#include "tools/system/system_info.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/pdf/pdf_tools.hpp"
#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools {

namespace {

using namespace shape;

// Connecting a tool is one line: put its handler in place of the nullptr.
constexpr LibraryTool kTools[] = {
    {"read_file", Value{&files::read_file}},
    {"write_file", Written{&files::write_file, "file"}},
    {"edit_file", WrittenCount{&files::edit_file, "file"}},
    {"copy_file", Written{&files::copy_file, "file"}},
    {"move_file", Written{&files::move_file, "file"}},
    {"rename_file", Written{&files::rename_file, "file"}},
    {"create_directory", CreatedFolder{&files::create_directory}},
    {"list_directory", Value{&files::list_directory}},
    {"search_files", Value{&files::search_files}},
    {"create_archive", Written{&files::create_archive, "file"}},
    {"extract_archive", ExtractedArchive{&files::extract_archive}},
    {"batch_rename", Value{&files::batch_rename}},
    {"find_duplicates", Value{&files::find_duplicates}},
    {"file_info", Value{&files::file_info}},
    {"delete_file", Value{&delete_file}},
    {"list_file_backups", Value{&list_file_backups}},
    {"restore_file_backup", Written{&restore_file_backup, "file"}},
    {"read_xlsx", Value{&sheets::read_xlsx}},
    {"xlsx_edit", WrittenDetails{&sheets::xlsx_edit, "xlsx"}},
    {"xlsx_inspect", Value{&sheets::xlsx_inspect}},
    {"table_query", Value{&sheets::table_query}},
    {"csv_read", Value{&sheets::csv_read}},
    {"csv_write", WrittenDetails{&sheets::csv_write, "file"}},
    {"create_xlsx", Written{&sheets::create_xlsx, "xlsx"}},
    {"read_docx", Value{&docx::read_docx}},
    {"docx_edit", WrittenDetails{&docx::docx_edit, "docx"}},
    {"docx_compare", Value{&docx::docx_compare}},
    {"create_docx", Written{&docx::create_docx, "docx"}},
    {"read_pdf", Value{&pdf::read_pdf}},
    {"pdf_pages", Pages{&pdf::pdf_pages}},
    {"calc", Value{&ru::calc}},
    {"validate_ids", Value{&ru::validate_ids}},
    {"business_days", Value{&ru::business_days}},
    {"vacation_period", Value{&ru::vacation_period}},
    {"amount_in_words", Value{&ru::amount_in_words}},
    {"vat_calc", Value{&ru::vat_calc}},
    {"format_ru", Value{&ru::format_ru}},
    {"run_command", CancellableValue{&system::run_command}},
    {"get_system_info", PlainValue{&system::get_system_info}},
};

using Answer = std::expected<ToolReply, std::string>;

// Handlers that return plain JSON or an error end here. The error text passes on unchanged, and
// the JSON becomes a success reply without an artifact.
Answer value_reply(ToolResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return ToolReply::success(std::move(*result));
}

// Shared by the three written-file shapes. `path` is read twice, for the reply data and for the
// artifact descriptor, so it must not be moved into the first call. `extra` is null for a plain
// Written result and otherwise carries the handler's further fields.
Answer written_reply(std::string path, const std::optional<std::string>& backup_id, std::string_view kind,
                     Json extra = nullptr) {
  Json data = merge_into_reply(tool_reply_path(path, backup_id), extra);
  return tool_outcome_with_artifact(std::move(data), artifact_descriptor(path, kind));
}

// The visitor that turns a handler's result into the reply, with one overload for each shape. A
// shape added to LibraryHandler without an overload here does not compile. It keeps a reference to
// the arguments and a bare token pointer, so it must not outlive the dispatch_tool call. No
// overload tests `run` for null; dispatch_tool does so beforehand.
struct Runner {
  const Json& args;
  const CancelToken* token;

  Answer operator()(const Value& h) const { return value_reply(h.run(args)); }
  // The token goes only to this shape and to ExtractedArchive; the other handlers have no
  // parameter for it.
  Answer operator()(const CancellableValue& h) const { return value_reply(h.run(args, token)); }
  Answer operator()(const PlainValue& h) const { return ToolReply::success(h.run()); }
  Answer operator()(const Written& h) const {
    auto r = h.run(args);
    if (!r) return std::unexpected(std::move(r.error()));
    return written_reply(std::move(r->path), r->backup_id, h.kind);
  }
  Answer operator()(const WrittenCount& h) const {
    auto r = h.run(args);
    if (!r) return std::unexpected(std::move(r.error()));
    // The count of replacements is added to the reply as "replaced", beside what tool_reply_path
    // puts there.
    Json extra = Json::object();
    extra["replaced"] = r->replaced;
    return written_reply(std::move(r->path), r->backup_id, h.kind, std::move(extra));
  }
  Answer operator()(const WrittenDetails& h) const {
    auto r = h.run(args);
    if (!r) return std::unexpected(std::move(r.error()));
    return written_reply(std::move(r->path), r->backup_id, h.kind, std::move(r->extra));
  }
  // The handler returns only the path of the folder, so the reply object is built here and the
  // same path serves as the folder artifact.
  Answer operator()(const CreatedFolder& h) const {
    auto r = h.run(args);
    if (!r) return std::unexpected(std::move(r.error()));
    Json data = Json::object();
    data["path"] = *r;
    return tool_outcome_with_artifact(std::move(data), artifact_descriptor(*r, "folder"));
  }
  Answer operator()(const ExtractedArchive& h) const {
    auto r = h.run(args, token);
    if (!r) return std::unexpected(std::move(r.error()));
    // The destination is copied out before *r is moved into the reply; reading it afterwards would
    // look into a moved-from object. It stays empty when the result is no object or holds no
    // string under "destination".
    std::string destination;
    if (r->is_object()) {
      if (auto it = r->find("destination"); it != r->end() && it->is_string()) destination = it->get<std::string>();
    }
    return tool_outcome_with_artifact(std::move(*r), artifact_descriptor(destination, "folder"));
  }
  Answer operator()(const Pages& h) const {
    auto r = h.run(args);
    if (!r) return std::unexpected(std::move(r.error()));
    Json data = std::move(r->object);
    // The fields below are set by key, which throws on a JSON array, string or number, so anything
    // but an object is replaced by an empty one.
    if (!data.is_object()) data = Json::object();
    // "path" names the first file for readers that expect a single one, and "paths" lists them
    // all. For two files a.pdf and b.pdf, "path" is a.pdf. With no files, "path" is left as the
    // handler's object had it.
    if (!r->paths.empty()) data["path"] = r->paths.front();
    data["paths"] = r->paths;
    if (r->backup_id) data["backup_id"] = *r->backup_id;
    return ToolReply::success(std::move(data), pdf_artifacts(r->paths));
  }
};

// Works for all alternatives because every shape names its function pointer `run`.
bool connected(const LibraryHandler& handler) {
  return std::visit([](const auto& h) { return h.run != nullptr; }, handler);
}

}  // namespace

std::string unknown_tool_error(std::string_view name) { return "Неизвестный tool: " + std::string(name); }

// The span views a constant array with static storage, so it stays valid for the whole run of the
// program.
std::span<const LibraryTool> library_tools() { return kTools; }

// The outer optional tells whether the name belongs to this table, and the inner expected whether
// the tool succeeded. A caller can therefore try another handler on an empty result, but must not
// do so on an error. Names are compared exactly, in table order.
std::optional<std::expected<ToolReply, std::string>> dispatch_tool(std::string_view name, const Json& args,
                                                                  const CancelToken* token) {
  for (const auto& tool : kTools) {
    if (tool.name != name) continue;
    // A known name with a null handler gives an error and not nullopt, and the test has to come
    // before the visit, which calls the pointer directly.
    if (!connected(tool.handler)) return std::unexpected(unknown_tool_error(name));
    return std::visit(Runner{args, token}, tool.handler);
  }
  return std::nullopt;
}

}  // namespace nivora::tools
