// The live Word and Excel tools over the bridge: argument checks, backups before changes, output paths.
#include "src/office_bridge/office_tools.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/address.hpp"

namespace nivora::office_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeedOperations = "Нужен непустой массив operations";
constexpr std::string_view kNoSavedPath = "Мост не сообщил путь сохранённого файла";

// The agent's document or book argument, as given (null when missing), inside {key: value}.
Json target_object(const Json& args, const char* key) {
  Json object = Json::object();
  // Arguments that are not an object are treated like a missing key, so the caller still gets an
  // object holding that one key with a null value.
  auto it = args.is_object() ? args.find(key) : args.end();
  object[key] = it == args.end() ? Json() : *it;
  return object;
}

// None covers three cases alike: the value is not an object, the key is absent, or it holds
// something other than text. A null path in a reply therefore reads the same as no path.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An object or a string under the key fails as well: {"operations": {}} is refused just like
// {"operations": []}.
bool non_empty_array(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_array() && !it->empty();
}

std::string lower_format(const Json& args, std::string_view fallback) {
  // A format that is missing or not text takes the fallback, and "PDF" becomes "pdf", so callers
  // can compare with lower-case literals. An empty string is kept as it is and does not take the
  // fallback.
  auto given = string_member(args, "format");
  if (!given) return std::string(fallback);
  return base::ascii_lower(*given);
}

// `output` trimmed and made absolute when it holds text; none when missing or blank.
std::expected<std::optional<fs::path>, base::Failure> given_output(const Json& args) {
  auto output = string_member(args, "output");
  // The two layers of the result differ: an empty optional means the caller must choose the path
  // itself, an error means a path was given but could not be made absolute.
  if (!output) return std::optional<fs::path>{};
  const auto trimmed = base::trim_unicode_space(*output);
  if (trimmed.empty()) return std::optional<fs::path>{};
  auto absolute = tools::absolute_path(trimmed);
  if (!absolute) return std::unexpected(absolute.error());
  return std::optional<fs::path>{*absolute};
}

// The backup store's copier through the bridge: the open document's own copy, unsaved edits included.
tools::CopyFallback bridge_copier(const BridgeCall& call, std::string op, Json target) {
  // `call` is held by reference while `op` and `target` are owned, so the copier may be used only
  // as long as the caller's BridgeCall exists.
  return [&call, op = std::move(op),
          target = std::move(target)](const fs::path& destination) -> std::expected<void, base::Failure> {
    // The captured target is const inside the lambda and must stay free of an output, so each run
    // adds the destination to its own copy.
    Json args = target;
    args["output"] = tools::path_text(destination);
    auto copied = call(op, args);
    if (!copied) return std::unexpected(copied.error());
    return {};
  };
}

// What resolving before a change found: the backup made of the file, and whether the person had
// unsaved changes the backup cannot hold.
struct EditGuard {
  // Stays empty when the document has no path, or when the backup store returned no id.
  std::optional<std::string> backup_id;
  bool had_unsaved_changes = false;
};

// Shared first half of the editing tools: resolve the document, back up its file, and only then
// let the caller send the change. An error from either step returns before any change has been
// sent.
std::expected<EditGuard, base::Failure> guard_before_change(const BridgeCall& call, std::string_view resolve_op,
                                                            std::string_view copy_op, const char* key, const Json& args,
                                                            std::string_view tool) {
  const Json target = target_object(args, key);
  auto resolved = call(resolve_op, target);
  if (!resolved) return std::unexpected(resolved.error());
  EditGuard guard;
  // A document with no path has no file to back up, so the edit goes ahead without a backup id.
  if (auto path = string_member(*resolved, "path")) {
    // The copier lets the store ask the bridge for the copy; it receives the same target that was
    // resolved, so both steps concern one document.
    auto insured = tools::insure_before_change(*path, tool, bridge_copier(call, std::string(copy_op), target));
    if (!insured) return std::unexpected(insured.error());
    guard.backup_id = *insured;
  }
  auto saved = resolved->is_object() ? resolved->find("saved") : resolved->end();
  // Only an explicit false counts. A reply where "saved" is missing or null gives no warning.
  guard.had_unsaved_changes = saved != resolved->end() && *saved == Json(false);
  return guard;
}

Json annotate(Json result, const EditGuard& guard, std::string_view warning) {
  // Setting a member by text key throws on a JSON array or number, so a reply that is not an
  // object is passed on without notes.
  if (!result.is_object()) return result;
  if (guard.backup_id) result["backup_id"] = *guard.backup_id;
  if (guard.had_unsaved_changes) result["warning"] = std::string(warning);
  return result;
}

// For operations passed straight through: the reply becomes the result, with no produced file
// attached.
OfficeOutcome value_of(std::expected<Json, base::Failure> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return OfficeResult{std::move(*result), std::nullopt};
}

// The path a save changes when no output is given: the document's file, or beside it for an export.
std::optional<fs::path> file_replaced_in_place(const Json& resolved, std::string_view format, bool beside) {
  auto path = string_member(resolved, "path");
  if (!path) return std::nullopt;
  fs::path file = *path;
  // With format "pdf", /w/report.docx becomes /w/report.pdf. Without `beside` the document's own
  // path is returned unchanged, whatever its extension.
  if (beside) file.replace_extension(std::string(format));
  return file;
}

// What differs between the two save tools, so that save_with_backup can serve both. The members
// point at literals and a captureless lambda, which lets each tool keep its spec as a static
// constant.
struct SaveSpec {
  const char* key;                                   // "doc" or "book"
  std::string_view resolve_op;                       // "word.resolve" / "excel.resolve"
  std::string_view save_op;                          // "word.save" / "excel.save"
  bool (*exported_beside)(std::string_view format);  // the format is written beside the file, not over it
  std::string_view tool;                             // "word_save" / "excel_save"
  std::string_view never_saved;                      // the as_copy refusal
};

// word_save and excel_save: the output, the backup of the file the save replaces, then the save.
std::expected<std::pair<Json, std::string>, base::Failure> save_with_backup(const SaveSpec& spec, const Json& args,
                                                                            const BridgeCall& call,
                                                                            const std::string& format) {
  auto output = given_output(args);
  if (!output) return std::unexpected(output.error());
  // `computed` is a path fixed before the save: the given output or a new copy's name.
  // `insured_file` is the file the save will write over. They part only for a save in place, where
  // `computed` stays empty.
  std::optional<fs::path> computed = *output;
  std::optional<fs::path> insured_file = computed;
  // Only the JSON value true asks for a copy; the text "true" does not.
  const bool as_copy = args.is_object() && args.value("as_copy", Json(false)) == Json(true);
  // A given output settles the path, so the document is not resolved and as_copy plays no part in
  // choosing it.
  if (!computed) {
    auto resolved = call(spec.resolve_op, target_object(args, spec.key));
    if (!resolved) return std::unexpected(resolved.error());
    if (as_copy) {
      // The copy's name is derived from the document's own path, so a document that was never
      // saved cannot get one and the call is refused.
      auto path = string_member(*resolved, "path");
      if (!path || path->empty()) return std::unexpected(std::string(spec.never_saved));
      computed = tools::working_copy_path(*path);
      insured_file = computed;
    } else {
      // If the document has no path this is empty too, and then no backup is made and no output is
      // filled in below.
      insured_file = file_replaced_in_place(*resolved, format, spec.exported_beside(format));
    }
  }
  std::optional<std::string> backup_id;
  // The backup has to come before the save, which replaces the file's content; if it fails, the
  // save is not sent.
  if (insured_file) {
    auto insured = tools::insure_before_change(*insured_file, spec.tool);
    if (!insured) return std::unexpected(insured.error());
    backup_id = *insured;
  }
  // The arguments are copied so that the output can be set, and anything but an object is replaced
  // by an empty object to make that possible.
  Json sent = args.is_object() ? args : Json::object();
  // A save in place names its file too, so that it is written through the hidden folder like a copy.
  if (computed) {
    sent["output"] = tools::path_text(*computed);
  } else if (insured_file) {
    sent["output"] = tools::path_text(*insured_file);
  }
  auto saved = call(spec.save_op, sent);
  if (!saved) return std::unexpected(saved.error());
  // The path is copied out here, before the reply is moved into the result. It is required because
  // the caller names the produced file by it.
  auto path = string_member(*saved, "saved");
  if (!path) return std::unexpected(std::string(kNoSavedPath));
  Json result = std::move(*saved);
  if (result.is_object() && backup_id) result["backup_id"] = *backup_id;
  return std::pair{std::move(result), *path};
}

// ---- Word ----

constexpr std::string_view kWordUnsaved =
    "До правки в документе уже были несохранённые изменения пользователя: копия файла их не содержит";

OfficeOutcome word_edit(const Json& args, const BridgeCall& call) {
  // Checked before the first bridge call, so an empty edit neither resolves the document nor makes
  // a backup.
  if (!non_empty_array(args, "operations")) return std::unexpected(base::bad_arguments(std::string(kNeedOperations)));
  auto guard = guard_before_change(call, "word.resolve", "word.copy", "doc", args, "word_edit");
  if (!guard) return std::unexpected(guard.error());
  auto edited = call("word.edit", args);
  if (!edited) return std::unexpected(edited.error());
  return OfficeResult{annotate(std::move(*edited), *guard, kWordUnsaved), std::nullopt};
}

OfficeOutcome word_save(const Json& args, const BridgeCall& call) {
  const std::string format = lower_format(args, "docx");
  // Only a PDF is written beside the document. Saving /w/a.docx as "pdf" with no output backs up
  // and writes /w/a.pdf, while the default "docx" targets /w/a.docx itself.
  static constexpr SaveSpec spec{
      "doc",       "word.resolve",
      "word.save", [](std::string_view f) { return f == "pdf"; },
      "word_save", "Документ ни разу не сохранён на диск: копию положить некуда, укажи output"};
  auto saved = save_with_backup(spec, args, call, format);
  if (!saved) return std::unexpected(saved.error());
  return OfficeResult{std::move(saved->first), ProducedFile{saved->second, format == "pdf" ? "pdf" : "docx"}};
}

// Works on two files named by path, so nothing is resolved through the bridge. The argument checks
// come before the folders and the backup, so a refused call leaves nothing on disk.
OfficeOutcome word_compare(const Json& args, const BridgeCall& call) {
  auto from_text = tools::required_str_arg(args, "from");
  if (!from_text) return std::unexpected(from_text.error());
  auto from = tools::absolute_path(*from_text);
  if (!from) return std::unexpected(from.error());
  auto to_text = tools::required_str_arg(args, "to");
  if (!to_text) return std::unexpected(to_text.error());
  auto to = tools::absolute_path(*to_text);
  if (!to) return std::unexpected(to.error());
  for (const fs::path* revision : {&*from, &*to}) {
    std::error_code ec;
    // The error-code form returns false instead of throwing, so a path that cannot be examined is
    // also reported as not found.
    if (!fs::exists(*revision, ec))
      return std::unexpected(base::not_found("Файл не найден: " + tools::path_text(*revision)));
  }
  auto given = given_output(args);
  if (!given) return std::unexpected(given.error());
  fs::path output;
  if (*given) {
    output = **given;
  } else {
    // The default name comes from the newer side, `to`: /w/v2.docx gives /w/v2_сравнение.docx. A
    // stem that is not valid UTF-8 is replaced, since the name is joined to UTF-8 text and sent as
    // JSON.
    std::string stem = to->stem().string();
    if (stem.empty() || !base::is_valid_utf8(stem)) stem = "Документ";
    output = to->parent_path() / (stem + "_сравнение.docx");
  }
  // Writing the result over one of the revisions would destroy an input of the comparison.
  if (output == *from || output == *to) {
    return std::unexpected(
        base::bad_arguments("output совпадает с одной из сравниваемых редакций: результат сравнения — отдельный файл"));
  }
  if (auto made = tools::ensure_parent_dirs(output); !made) return std::unexpected(made.error());
  auto insured = tools::insure_before_change(output, "word_compare");
  if (!insured) return std::unexpected(insured.error());
  // Other arguments pass through unchanged; the three paths are replaced by their absolute forms,
  // the same ones checked and backed up above.
  Json sent = args;
  sent["from"] = tools::path_text(*from);
  sent["to"] = tools::path_text(*to);
  sent["output"] = tools::path_text(output);
  auto compared = call("word.compare", sent);
  if (!compared) return std::unexpected(compared.error());
  Json result = std::move(*compared);
  // The first star opens the expected, the second the optional id inside it, which may be empty
  // even on success.
  if (result.is_object() && *insured) result["backup_id"] = **insured;
  return OfficeResult{std::move(result), ProducedFile{tools::path_text(output), "docx"}};
}

// ---- Excel ----

constexpr std::string_view kExcelUnsaved =
    "До правки в книге уже были несохранённые изменения пользователя: копия файла их не содержит";

// At least one character must follow the sign: "=A1" is a formula, while a lone "=" stays plain
// text. Numbers and other types never match.
bool formula_text(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() >= 2 &&
         value.get_ref<const std::string&>().front() == '=';
}

Json localized(const std::string& formula) {
  // The sign is added here, so a formula given without one, such as SUM(A1:A3), leaves with it.
  return "=" + tools::sheets::localize_formula_names(formula);
}

OfficeOutcome excel_apply(const Json& args, const BridgeCall& call) {
  if (!non_empty_array(args, "operations")) return std::unexpected(base::bad_arguments(std::string(kNeedOperations)));
  // Reading a missing key from a const object is undefined in nlohmann, so this line relies on the
  // check above having proved that the array exists.
  const Json operations = translate_formulas(args["operations"]);
  auto guard = guard_before_change(call, "excel.resolve", "excel.copy", "book", args, "excel_apply");
  if (!guard) return std::unexpected(guard.error());
  // Built anew instead of copied from the arguments: only the book and the translated operations
  // reach the bridge.
  Json sent = target_object(args, "book");
  sent["operations"] = operations;
  auto applied = call("excel.apply", sent);
  if (!applied) return std::unexpected(applied.error());
  return OfficeResult{annotate(std::move(*applied), *guard, kExcelUnsaved), std::nullopt};
}

// Shared by the pivot and chart tools. `op` is the operation sent to the bridge, `tool` the name
// handed to the backup store. The arguments go as given, without formula translation.
OfficeOutcome excel_resolve_for_edit(std::string_view op, std::string_view tool, const Json& args,
                                     const BridgeCall& call) {
  auto guard = guard_before_change(call, "excel.resolve", "excel.copy", "book", args, tool);
  if (!guard) return std::unexpected(guard.error());
  auto result = call(op, args);
  if (!result) return std::unexpected(result.error());
  return OfficeResult{annotate(std::move(*result), *guard, kExcelUnsaved), std::nullopt};
}

OfficeOutcome excel_save(const Json& args, const BridgeCall& call) {
  const std::string format = lower_format(args, "xlsx");
  // A copy is written only as a workbook, a PDF or a CSV file; any other format was never asked of it.
  if (format != "xlsx" && format != "pdf" && format != "csv") {
    return std::unexpected(base::bad_arguments("Формат «" + format + "» не поддерживается: xlsx, pdf или csv"));
  }
  // Both exports go beside the book: /w/sales.xlsx saved as "csv" targets /w/sales.csv. Only
  // "xlsx" is written over the book's own file.
  static constexpr SaveSpec spec{
      "book",       "excel.resolve",
      "excel.save", [](std::string_view f) { return f != "xlsx"; },
      "excel_save", "Книга ни разу не сохранена на диск: копию положить некуда, укажи output"};
  auto saved = save_with_backup(spec, args, call, format);
  if (!saved) return std::unexpected(saved.error());
  // A CSV has no kind of its own here and is reported as a plain "file".
  const std::string kind = format == "pdf" ? "pdf" : format == "csv" ? "file" : "xlsx";
  return OfficeResult{std::move(saved->first), ProducedFile{saved->second, kind}};
}

OfficeOutcome excel_close(const Json& args, const BridgeCall& call) {
  const Json target = target_object(args, "book");
  auto resolved = call("excel.resolve", target);
  if (!resolved) return std::unexpected(resolved.error());
  auto path = string_member(*resolved, "path");
  // Refused before the close is sent, so a book with no file behind it stays open with its
  // content.
  if (!path) {
    return std::unexpected(
        std::string("Книга ни разу не сохранена на диск: закрывать нечего, сначала excel_save с output"));
  }
  // Every book of the bridge's LibreOffice was opened by the agent (by its path); none is a window of the
  // person's. The close saves the book, so the file it replaces goes to the backup store first.
  auto insured = tools::insure_before_change(*path, "excel_close", bridge_copier(call, "excel.copy", target));
  // A failed backup also leaves the book open, because the close would write over the file.
  if (!insured) return std::unexpected(insured.error());
  auto closed = call("excel.close", target);
  if (!closed) return std::unexpected(closed.error());
  Json result = std::move(*closed);
  if (result.is_object() && *insured) result["backup_id"] = **insured;
  return OfficeResult{std::move(result), std::nullopt};
}

}  // namespace

// Keep this list in step with the dispatch in word_tool: a name accepted here but not handled
// there ends in its unknown-tool error.
bool is_word_tool(std::string_view name) {
  return name == "word_open_docs" || name == "word_read" || name == "word_edit" || name == "word_save" ||
         name == "word_print" || name == "word_compare";
}

OfficeOutcome word_tool(std::string_view name, const Json& args, const BridgeCall& call) {
  // The list of documents takes no arguments, so whatever the agent sent is dropped. Reading and
  // printing pass theirs on as given, with no resolve or backup step.
  if (name == "word_open_docs") return value_of(call("word.docs", Json::object()));
  if (name == "word_read") return value_of(call("word.read", args));
  if (name == "word_print") return value_of(call("word.print", args));
  if (name == "word_edit") return word_edit(args, call);
  if (name == "word_save") return word_save(args, call);
  if (name == "word_compare") return word_compare(args, call);
  return std::unexpected("Неизвестный инструмент живого Word: " + std::string(name));
}

// The names must match those handled in excel_tool, as with the Word pair.
bool is_excel_tool(std::string_view name) {
  return name == "excel_open_books" || name == "excel_read" || name == "excel_apply" || name == "excel_pivot" ||
         name == "excel_chart" || name == "excel_save" || name == "excel_print" || name == "excel_close";
}

// Returns a new array of the same length and order; the caller's operations are not changed.
Json translate_formulas(const Json& operations) {
  Json translated = Json::array();
  for (const auto& operation : operations) {
    // An entry that is not an object is kept in its place, not dropped, so the others keep their
    // positions.
    if (!operation.is_object()) {
      translated.push_back(operation);
      continue;
    }
    Json copy = operation;
    // Any text under "formula" is taken as a formula, with or without its sign. Under "value" and
    // in "rows" the text must pass formula_text, since ordinary text is allowed there.
    if (auto formula = copy.find("formula"); formula != copy.end() && formula->is_string()) {
      *formula = localized(formula->get<std::string>());
    }
    if (auto value = copy.find("value"); value != copy.end() && formula_text(*value)) {
      *value = localized(value->get<std::string>());
    }
    // Cells are checked one by one: in [["Итого", 5, "=SUM(B1:B2)"]] only the last is rewritten. A
    // row that is not an array is left as it is.
    if (auto rows = copy.find("rows"); rows != copy.end() && rows->is_array()) {
      for (auto& row : *rows) {
        if (!row.is_array()) continue;
        for (auto& cell : row) {
          if (formula_text(cell)) cell = localized(cell.get<std::string>());
        }
      }
    }
    translated.push_back(std::move(copy));
  }
  return translated;
}

OfficeOutcome excel_tool(std::string_view name, const Json& args, const BridgeCall& call) {
  if (name == "excel_open_books") return value_of(call("excel.books", Json::object()));
  if (name == "excel_read") return value_of(call("excel.read", args));
  if (name == "excel_print") return value_of(call("excel.print", args));
  if (name == "excel_apply") return excel_apply(args, call);
  // The two names differ on purpose: the dotted one is the bridge's operation, the one with an
  // underscore is the tool recorded with the backup.
  if (name == "excel_pivot") return excel_resolve_for_edit("excel.pivot", "excel_pivot", args, call);
  if (name == "excel_chart") return excel_resolve_for_edit("excel.chart", "excel_chart", args, call);
  if (name == "excel_save") return excel_save(args, call);
  if (name == "excel_close") return excel_close(args, call);
  return std::unexpected("Неизвестный инструмент живого Excel: " + std::string(name));
}

}  // namespace nivora::office_bridge
