// xlsx_edit: every operation applied in memory, the new package built, and only then the old file insured and replaced.
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/edit_ops.hpp"
#include "tools/sheets/package.hpp"
#include "tools/sheets/save.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/sheets/stale_results.hpp"

namespace nivora::tools::sheets {
namespace {

// Checks the arguments, opens the source workbook into an editor, hands the operations to one
// EditSession in array order, and turns the edited package into bytes before anything is saved.
// The session and drop_stale_results work on the same editor, so later operations see the results
// of earlier ones. A failure in any step up to serialization returns before save_replacing is
// called. The success result carries the applied messages, the final sheet names and the source
// path.
constexpr std::string_view kAddressHint =
    "Проверь адреса: колонки — латинские буквы A…XFD, строки — от 1, диапазоны — вида B2:D10";
constexpr std::string_view kRowColumnHint =
    "Скорее всего, на удаляемые ячейки ссылаются формулы, имена или условное форматирование либо в формулах есть "
    "ссылки "
    "на целые строки и колонки (B:B, 2:2) — библиотека правки не умеет их пересчитать. Посмотри формулы (read_xlsx с "
    "formulas=true), перепиши такие ссылки через set_cell на обычные диапазоны (B2:B100) или очисти их и повтори; либо "
    "собери новую книгу create_xlsx из прочитанных данных";

// The exception is rethrown here because an exception_ptr cannot be inspected directly. An empty
// what() and a thrown object that is not a std::exception both end in the generic text.
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
  } catch (...) {
  }
  return "внутренняя ошибка";
}

// Runs one step of the editor so that an abnormal failure ends the step, not the process.
template <typename F>
auto guarded(F&& step) -> std::expected<decltype(step()), base::Failure> {
  // When the step itself returns an expected, the caller gets two layers: the outer error means an
  // exception was thrown, the inner one an ordinary refusal. That is why callers test both result
  // and *result.
  try {
    return step();
  } catch (...) {
    return std::unexpected(failure_text(std::current_exception()));
  }
}

// The workbook formats the reading tools read but this editor cannot write, named as the user knows them; known
// by the extension, or by the package's own parts whatever the file is called.
std::optional<std::string_view> uneditable_format(const std::filesystem::path& path) {
  // Lowercased first, so BOOK.XLS is recognised like book.xls.
  const std::string extension = base::lower_text(path.extension().string());
  if (extension == ".ods") return "ODS";
  if (extension == ".xls" || extension == ".xla" || extension == ".xlt") return "XLS (Excel 97–2003)";
  if (extension == ".xlsb") return "XLSB (двоичная книга Excel)";
  auto package = ZipPackage::open(path);
  // A file that does not open as a package is left for XlsxEditor::open to report. One with
  // xl/workbook.xml counts as editable, even if it also holds other markers.
  if (!package || package->has("xl/workbook.xml")) return std::nullopt;
  if (package->has("xl/workbook.bin")) return "XLSB (двоичная книга Excel)";
  if (!package->has("mimetype")) return std::nullopt;
  auto mimetype = package->read("mimetype", 256);
  // A prefix match also covers longer types such as the OpenDocument spreadsheet template.
  if (mimetype && mimetype->starts_with("application/vnd.oasis.opendocument.spreadsheet")) return "ODS";
  return std::nullopt;
}

}  // namespace

std::expected<WrittenFileDetails, base::Failure> xlsx_edit(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  const std::string source = path_text(*path);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes while a directory does not.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(base::not_found("Книга не найдена: " + source));
  const auto ops_it = args.find("operations");
  if (ops_it == args.end() || !ops_it->is_array() || ops_it->empty())
    return std::unexpected(std::string("Нужен непустой массив operations"));
  // Without an output argument the source file itself is replaced. An output of nothing but spaces
  // counts as absent.
  std::filesystem::path target = *path;
  if (const auto output = files::optional_string_arg(args, "output");
      output && !base::trim_unicode_space(*output).empty()) {
    auto absolute = absolute_path(*output);
    if (!absolute) return std::unexpected(absolute.error());
    target = *absolute;
  }

  // An OpenDocument, legacy or binary workbook is read by the reading tools but has no editor: say so, and how to
  // get an editable copy, rather than that the file is no ZIP or that the package lacks Excel's parts.
  if (const auto format = uneditable_format(*path))
    return std::unexpected(base::refused(
        "Книга " + source + " — в формате " + std::string(*format) +
        ": такие книги читаются (read_xlsx, xlsx_inspect, table_query), но не правятся. Переведите её в xlsx "
        "(convert_document с format xlsx) и правьте копию; файл не изменён"));
  auto opened = guarded([&] { return XlsxEditor::open(*path); });
  if (!opened)
    return std::unexpected("Книгу " + source + " не удалось разобрать для правки (" + opened.error() +
                           "); файл не изменён");
  if (!*opened)
    return std::unexpected("Не удалось открыть книгу " + source + " для правки: " + opened->error() +
                           ". Если файл открыт в Excel — закройте его");
  // The three dereferences peel off the guarded result, the result of open and the unique_ptr. The
  // editor stays owned by opened, which must outlive this reference and the session.
  XlsxEditor& editor = ***opened;
  EditSession session(editor);
  Json applied = Json::array();
  std::size_t n = 0;
  for (const auto& operation : *ops_it) {
    ++n;
    // The key is checked before indexing, because operator[] on a const JSON object requires it to
    // exist. The name serves the messages below; a malformed operation still goes to apply.
    const Json* op_name = operation.is_object() && operation.contains("op") ? &operation["op"] : nullptr;
    const std::string name = op_name != nullptr && op_name->is_string() ? op_name->get<std::string>() : "?";
    auto result = guarded([&] { return session.apply(operation); });
    if (!result) {
      // An exception in a row or column operation gets the hint about formula references; other
      // operations get the address hint.
      const bool structural =
          name == "insert_rows" || name == "delete_rows" || name == "insert_columns" || name == "delete_columns";
      return std::unexpected("Операция " + std::to_string(n) + ": " + name + " сорвалась внутри библиотеки xlsx (" +
                             result.error() + "); книга не сохранена, файл не изменён. " +
                             std::string(structural ? kRowColumnHint : kAddressHint));
    }
    if (!*result) return std::unexpected("Операция " + std::to_string(n) + ": " + result->error());
    applied.push_back(**result);
  }
  // The order matters: finish may still change the workbook and stale results must be dropped
  // before the bytes are produced. The return type is spelled out because the lambda returns both
  // an unexpected and an expected.
  auto bytes = guarded([&]() -> std::expected<std::string, base::Failure> {
    session.finish();
    if (auto dropped = drop_stale_results(editor); !dropped) return std::unexpected(dropped.error());
    return editor.serialize();
  });
  if (!bytes)
    return std::unexpected("Не удалось сохранить книгу: библиотека xlsx сорвалась на записи (" + bytes.error() +
                           "); файл не изменён. " + std::string(kAddressHint));
  if (!*bytes) return std::unexpected("Не удалось сохранить книгу: " + bytes->error());
  Json sheets = Json::array();
  // Read after the operations, so added, renamed and deleted sheets are reflected.
  for (const auto& s : editor.sheets()) sheets.push_back(s.name);
  // Folders are created only once the complete new package is in memory, so a failed edit leaves
  // no empty directories.
  if (auto made = ensure_parent_dirs(target); !made) return std::unexpected(made.error());
  auto saved = save_replacing(target, "xlsx_edit", **bytes);
  if (!saved) {
    // A refusal by the backup step already carries its full text, so it gets no save-failure
    // prefix.
    if (saved.error().refused_by_backup) return std::unexpected(saved.error().text);
    return std::unexpected("Не удалось сохранить книгу: " + saved.error().text);
  }
  Json extra = Json::object();
  extra["applied"] = std::move(applied);
  extra["sheets"] = std::move(sheets);
  extra["source"] = source;
  return WrittenFileDetails{path_text(target), *saved, std::move(extra)};
}

}  // namespace nivora::tools::sheets
