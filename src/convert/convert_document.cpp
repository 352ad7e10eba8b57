// convert_document: argument checks, the output path, the backup of an overwritten output, then the engines.
#include "src/convert/convert_document.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/files.hpp"
#include "base/staged_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/convert/sandbox.hpp"
#include "src/convert/vocabulary.hpp"
#include "src/office_bridge/bridge.hpp"
#include "src/office_bridge/office_apps.hpp"
#include "tools/args.hpp"
#include "tools/backup.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/csv.hpp"
#include "tools/system/external_program.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::convert {

namespace fs = std::filesystem;

namespace {

struct Family {
  std::string_view app;
  std::string_view display;
  std::initializer_list<std::string_view> sources;
  std::initializer_list<std::string_view> targets;
  std::string_view target_list;
};

const Family kFamilies[] = {
    {"excel",
     "Excel",
     {"xlsx", "xlsm", "xlsb", "xltx", "xls", "csv", "ods", "xlt"},
     {"pdf", "xlsx", "xls", "csv", "ods"},
     "pdf, xlsx, xls, csv, ods"},
    {"word",
     "Word",
     {"docx", "docm", "dotx", "html", "doc", "rtf", "odt", "txt", "dot", "wps", "htm"},
     {"pdf", "docx", "doc", "rtf", "odt", "txt", "html"},
     "pdf, docx, doc, rtf, odt, txt, html"},
    {"powerpoint",
     "PowerPoint",
     {"pptx", "pptm", "ppsx", "ppt", "odp", "pps"},
     {"pdf", "pptx", "odp"},
     "pdf, pptx, odp"},
};

bool contains(std::initializer_list<std::string_view> list, std::string_view value) {
  for (auto item : list) {
    if (item == value) return true;
  }
  return false;
}

// Macros never run in a profile of ours, and LibreOffice makes no backup copies beside the files.
constexpr std::string_view kProfileSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"MacroSecurityLevel\" "
    "oor:op=\"fuse\"><value>3</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"DisableMacrosExecution\" "
    "oor:op=\"fuse\"><value>true</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Save/Document\"><prop oor:name=\"CreateBackup\" "
    "oor:op=\"fuse\"><value>false</value></prop></item>\n"
    "</oor:items>\n";

// A document of a ZIP-based format (Office Open XML, OpenDocument) ends with the archive's central directory.
// Without it the file is no such document, and LibreOffice would read it as plain text instead: a PDF of
// random characters.
bool zip_package_format(std::string_view extension) {
  static constexpr std::string_view kPackages[] = {"docx", "docm", "dotx", "xlsx", "xlsm", "xltx", "xlsb",
                                                   "pptx", "pptm", "ppsx", "odt",  "ods",  "odp"};
  return std::find(std::begin(kPackages), std::end(kPackages), extension) != std::end(kPackages);
}

// A CSV file is read in its own character set and with its own delimiter, told by the CSV reader's rules;
// without them LibreOffice takes the system's 8-bit character set and a comma.
std::optional<std::string> csv_import_filter(const fs::path& source) {
  const std::string extension = base::ascii_lower(source.extension().string());
  if (extension != ".csv" && extension != ".tsv") return std::nullopt;
  const auto bytes = base::read_whole_file(source);
  if (!bytes || bytes->size() > tools::sheets::kCsvSizeLimit) return std::nullopt;
  auto decoded = tools::sheets::decode_csv_bytes(*bytes, std::nullopt);
  if (!decoded) return std::nullopt;
  const std::string delimiter = tools::sheets::detect_delimiter(decoded->first);
  const int charset = decoded->second == "cp866" ? 30 : decoded->second == "windows-1251" ? 34 : 76;
  return "Text - txt - csv (StarCalc):" + std::to_string(static_cast<unsigned char>(delimiter.front())) + ",34," +
         std::to_string(charset) + ",1";
}

bool has_zip_directory(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::int64_t>(in.tellg());
  if (!in || size < 22) return false;
  const std::int64_t tail = std::min<std::int64_t>(size, 65535 + 22);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(bytes.data(), tail);
  if (!in) return false;
  for (std::size_t at = bytes.size() - 22 + 1; at-- > 0;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    const std::size_t comment = static_cast<unsigned char>(bytes[at + 20]) |
                                static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 21])) << 8;
    if (at + 22 + comment == bytes.size()) return true;
  }
  return false;
}

}  // namespace

DocumentEngines real_document_engines() {
  return DocumentEngines{
      [](std::string_view key) { return office_bridge::find_office_programs(key); },
      [](std::string_view op, const Json& args) { return office_bridge::com_bridge_call(op, args); }};
}

std::expected<void, base::Failure> convert_with_libreoffice(const fs::path& soffice, const fs::path& source,
                                                            const std::string& format, const fs::path& output,
                                                            const tools::CancelToken* cancel) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path work =
      temp / ("nivora-convert-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds < 0 ? 0 : nanoseconds));
  fs::create_directories(work / "profile" / "user", ec);
  if (ec) return std::unexpected("не удалось создать рабочую папку: " + base::os_error_text(ec));
  const RemoveOnExit remove_work{work};
  std::ofstream(work / "profile" / "user" / "registrymodifications.xcu", std::ios::binary) << kProfileSettings;

  // The document is from outside: LibreOffice reads it in the sandbox, where it reaches no network and no
  // file beyond the document's own folder (a page's pictures, style sheets and frames included).
  const std::string inside_work(kSandboxWork);
  std::vector<std::string> args{"-env:UserInstallation=file://" + inside_work + "/profile", "--headless", "--norestore",
                                "--nologo"};
  if (auto options = csv_import_filter(source)) args.push_back("--infilter=" + *options);
  args.insert(args.end(), {"--convert-to", format, "--outdir", inside_work,
                           std::string(kSandboxSource) + "/" + source.filename().string()});
  auto command =
      sandboxed_command(soffice, args, source.has_parent_path() ? source.parent_path() : fs::path("."), work);
  if (!command) return std::unexpected("не запускается: " + command.error());
  // Its own process group, killed as a group at the limit or when the call is stopped.
  auto ran = tools::system::run_external_program(command->program.string(), command->args, std::chrono::seconds(180),
                                                 cancel, [] { return true; });
  if (!ran) {
    if (ran.error().kind() == base::FailureKind::timeout)
      return std::unexpected(base::timed_out("не завершил конвертацию за 180 с"));
    // The sandbox's program did not start: the reason without its name, since the caller names LibreOffice.
    if (ran.error().kind() == base::FailureKind::not_started)
      return std::unexpected(base::not_started("не запускается: " + ran.error().substr(ran.error().find(": ") + 2)));
    return std::unexpected(ran.error());
  }
  std::string stem = source.filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  const fs::path result = work / (stem + "." + format);
  if (!fs::is_regular_file(result, ec)) {
    std::string errors(base::trim_unicode_space(base::is_valid_utf8(ran->stderr_text) ? ran->stderr_text : ""));
    // LibreOffice reports a file it could not load on stderr; its own java warning is no reason.
    std::string reasons;
    std::size_t start = 0;
    while (start < errors.size()) {
      auto end = errors.find('\n', start);
      if (end == std::string::npos) end = errors.size();
      const std::string line = errors.substr(start, end - start);
      if (line.find("javaldx") == std::string::npos && !line.empty()) reasons += (reasons.empty() ? "" : "\n") + line;
      start = end + 1;
    }
    if (!reasons.empty()) {
      const std::string first = std::string(base::utf8_prefix(reasons, 400));
      return std::unexpected(std::to_string(ran->exit_code) + ": " + first);
    }
    return std::unexpected("завершился с кодом " + std::to_string(ran->exit_code) + " без файла результата");
  }
  fs::rename(result, output, ec);
  if (ec) {
    // On another file system the result is copied on the staged route: never a part of it at the output.
    if (auto copied = base::copy_file_staged(result, output); !copied)
      return std::unexpected("не удалось положить результат на место: " + copied.error());
  }
  return {};
}

std::expected<ConvertedDocument, base::Failure> convert_document(const Json& args, const DocumentEngines& engines,
                                                                 const tools::CancelToken* cancel) {
  auto path_text = tools::required_str_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto source = tools::absolute_path(*path_text);
  if (!source) return std::unexpected(source.error());
  auto format_text = tools::required_str_arg(args, "format");
  if (!format_text) return std::unexpected(format_text.error());
  std::string format(base::trim_unicode_space(*format_text));
  format.erase(0, format.find_first_not_of('.'));
  format = base::ascii_lower(format);
  if (format.empty())
    return std::unexpected(std::string("Нужен format — целевой формат (pdf, docx, xlsx, odt, ods, csv…)"));

  std::string extension;
  {
    const std::string name = source->filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && base::is_valid_utf8(name))
      extension = base::ascii_lower(name.substr(dot + 1));
  }
  const Family* family = nullptr;
  for (const auto& f : kFamilies) {
    if (contains(f.sources, extension)) family = &f;
  }
  if (family == nullptr) {
    return std::unexpected(
        "Файлы ." + extension +
        " конвертировать нечем: таблицы (xlsx, xls, csv, ods), документы (docx, doc, rtf, odt, txt) и "
        "презентации (pptx, ppt, odp)");
  }
  if (extension == format) return std::unexpected("Файл уже в формате ." + format + ": конвертировать не во что");
  if (!contains(family->targets, format)) {
    return std::unexpected("Из ." + extension + " нельзя сделать ." + format +
                           "; доступно: " + std::string(family->target_list));
  }

  fs::path output;
  std::string stem = source->stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) stem = "Документ";
  if (auto it = args.find("output");
      it != args.end() && it->is_string() && !base::trim_unicode_space(it->get_ref<const std::string&>()).empty()) {
    auto absolute = tools::absolute_path(base::trim_unicode_space(it->get_ref<const std::string&>()));
    if (!absolute) return std::unexpected(absolute.error());
    std::error_code ec;
    output = fs::is_directory(*absolute, ec) ? *absolute / (stem + "." + format) : *absolute;
  } else {
    output = *source;
    output.replace_extension(format);
  }
  if (output == *source)
    return std::unexpected(std::string("output совпадает с исходным файлом: исходник конвертация не меняет"));
  {
    std::error_code ec;
    if (!fs::is_regular_file(*source, ec)) return std::unexpected("Файл не найден: " + tools::path_text(*source));
  }
  if (zip_package_format(extension) && !has_zip_directory(*source)) {
    return std::unexpected("Файл «" + tools::path_text(*source) + "» не открывается как ." + extension +
                           ": он повреждён или это файл другого формата");
  }
  if (auto made = tools::ensure_parent_dirs(output); !made) return std::unexpected(made.error());
  auto insured = tools::insure_before_change(output, "convert_document");
  if (!insured) return std::unexpected(insured.error());

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> notes;
  std::optional<std::string> engine;
  // The bridge's LibreOffice converts in a hidden document of its own and stays warm for the next call. It
  // sees the user's files and the network, so a page, whose import fetches what it links, goes to the
  // sandboxed run alone.
  const bool page = extension == "html" || extension == "htm";
  if (page) {
    notes.push_back(std::string(family->display) + ": страница переводится только в песочнице");
  } else if (!engines.find_office(family->app)) {
    notes.push_back(std::string(family->display) + ": не установлен");
  } else {
    Json request = Json::object();
    request["app"] = std::string(family->app);
    request["output"] = tools::path_text(output);
    request["path"] = tools::path_text(*source);
    request["to"] = format;
    auto converted = engines.bridge("office.convert", request);
    if (converted) {
      engine = "office:" + std::string(family->app);
    } else if (converted.error().kind() == base::FailureKind::parse) {
      // The bridge's LibreOffice read the file and found it is not of its format (damaged, or another
      // kind of file under its name). A LibreOffice run of its own is the same program and would read it
      // as plain text: a PDF of random characters reported as converted.
      return std::unexpected(converted.error());
    } else {
      notes.push_back(std::string(family->display) + ": " + converted.error());
    }
  }
  if (!engine) {
    if (auto soffice = engines.find_office("libreoffice")) {
      auto converted = convert_with_libreoffice(*soffice, *source, format, output, cancel);
      if (converted) {
        engine = "libreoffice";
      } else {
        notes.push_back("LibreOffice: " + converted.error());
      }
    } else {
      notes.push_back("LibreOffice: не установлен");
    }
  }
  if (!engine) {
    std::string joined;
    for (const auto& note : notes) joined += (joined.empty() ? "" : "; ") + note;
    return std::unexpected("Конвертировать не вышло: " + joined + ". Нужен Microsoft Office или LibreOffice");
  }
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec) return std::unexpected("Программа отработала, но файл " + tools::path_text(output) + " не появился");
  Json result = Json::object();
  result["engine"] = *engine;
  result["from"] = tools::path_text(*source);
  result["ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  result["size"] = size;
  result["to"] = format;
  return ConvertedDocument{output, *insured, std::move(result)};
}

}  // namespace nivora::convert
