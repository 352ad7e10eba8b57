// docx_edit: operations read and checked first, then one rewrite of the body, appended blocks at its end,
// and the package written back through a staged file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/docx/markdown.hpp"
#include "tools/docx/writer.hpp"
#include "tools/docx/xml_reader.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/staged_write.hpp"
#include "tools/zip_writer.hpp"

namespace nivora::tools::docx {
namespace {

// The tail of a message: read_operation puts the prefix, an opening « and the unknown name before
// it, which is why it starts with the closing quote. An operation added to read_operation has to
// be listed here too.
constexpr std::string_view kUnknownOperation =
    "» неизвестна: replace, fill, append_paragraph, append_heading, append_table, append_blocks, insert_after, "
    "delete_paragraph";

const Json* member(const Json& object, const char* key) {
  return json_member(object, key);
}

// A value of another type counts as absent: the string "true" or the number 1 gives the fallback,
// not an error.
bool bool_member(const Json& object, const char* key, bool fallback) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Nothing for a missing member or one that is not a string. An empty string is still returned, so
// a caller that wants blank to mean absent has to test for it, as docx_edit does with output.
std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The operations sorted by kind rather than kept as one sequence. The plan changes the existing
// body first and the appended fragments go in afterwards, so a replace does not touch text from an
// append_paragraph of the same call, even when it is listed after it.
struct ReadOperations {
  EditPlan plan;
  // Ready XML, one fragment for each append operation, in the order given.
  std::vector<std::string> appended;
  Json applied = Json::array();
};

std::string operation_prefix(std::size_t n) {
  return "Операция " + std::to_string(n) + ": ";
}

// Translates one operation into entries of `out` and leaves the document alone. The first error
// ends the whole call in docx_edit before anything is written, so entries already collected from
// earlier operations are simply dropped. `n` counts from one and serves the messages.
std::expected<void, base::Failure> read_operation(const Json& op, std::size_t n, ReadOperations& out) {
  const Json* name_value = member(op, "op");
  if (name_value == nullptr || !name_value->is_string()) return std::unexpected(operation_prefix(n) + "нет поля op");
  const std::string name = name_value->get<std::string>();
  if (name == "replace") {
    auto find = required_str_arg(op, "find");
    if (!find) return std::unexpected(find.error());
    // A missing or non-string replace becomes the empty string, so the operation then stands for
    // removing the found text.
    std::string replacement = string_member(op, "replace").value_or("");
    // The log line is built first because the next line moves `replacement` away.
    out.applied.push_back("replace «" + *find + "» → «" + replacement + "»");
    out.plan.replacements.push_back(Replacement{*find, std::move(replacement), bool_member(op, "ignore_case", false)});
  } else if (name == "fill") {
    const Json* values = member(op, "values");
    if (values == nullptr || !values->is_object()) {
      return std::unexpected(std::string("fill: нужен объект values {плейсхолдер: значение}"));
    }
    for (const auto& [placeholder, value] : values->items()) {  // keys in ascending byte order
      // Each pair becomes an ordinary case-sensitive replacement, so it takes part in the match
      // counts and the not_found list like a replace. An empty key is accepted here and passed
      // over when that list is made.
      out.plan.replacements.push_back(Replacement{placeholder, value_text(&value), false});
    }
    // Counts the pairs given, whether or not their placeholders occur in the document.
    out.applied.push_back("fill: " + std::to_string(values->size()) + " полей");
  } else if (name == "delete_paragraph") {
    auto contains = required_str_arg(op, "contains");
    if (!contains) return std::unexpected(contains.error());
    out.applied.push_back("delete_paragraph «" + *contains + "»");
    out.plan.deletions.push_back(*contains);
  } else if (name == "insert_after") {
    auto anchor = required_str_arg(op, "anchor_text");
    if (!anchor) return std::unexpected(anchor.error());
    auto text = required_str_arg(op, "text");
    if (!text) return std::unexpected(text.error());
    out.applied.push_back("insert_after «" + *anchor + "»");
    // The new paragraphs are turned into XML now, so the rewrite has only to place them. The
    // closing false sits where append_paragraph passes its bold flag; a bold member on
    // insert_after is not read.
    out.plan.insertions.push_back(Insertion{*anchor, paragraphs_by_line_xml(*text, string_member(op, "style"), false)});
  } else if (name == "append_paragraph") {
    auto text = required_str_arg(op, "text");
    if (!text) return std::unexpected(text.error());
    out.appended.push_back(paragraphs_by_line_xml(*text, string_member(op, "style"), bool_member(op, "bold", false)));
    out.applied.push_back("append_paragraph");
  } else if (name == "append_heading") {
    auto text = required_str_arg(op, "text");
    if (!text) return std::unexpected(text.error());
    const int level = heading_style_level(member(op, "level"));
    // The level becomes part of the style id: level 2 gives the style Heading2.
    out.appended.push_back(paragraph_xml(*text, "Heading" + std::to_string(level), false));
    out.applied.push_back("append_heading " + std::to_string(level));
  } else if (name == "append_table") {
    auto rows = table_rows_arg(member(op, "rows"));
    if (!rows) return std::unexpected(rows.error());
    out.appended.push_back(table_xml(*rows, bool_member(op, "header", true)));
    out.applied.push_back("append_table: " + std::to_string(rows->size()) + " строк");
  } else if (name == "append_blocks") {
    // Stays null when neither a usable source nor an array of blocks is given; the check below
    // refuses null and an empty array alike. When both are given, source wins and blocks is not
    // looked at.
    Json blocks;
    if (auto source = string_member(op, "source")) {
      auto loaded = load_markdown_source(*source);
      if (!loaded) return std::unexpected(operation_prefix(n) + loaded.error());
      blocks = std::move(*loaded);
    } else if (const Json* given = member(op, "blocks"); given != nullptr && given->is_array()) {
      blocks = *given;
    }
    if (!blocks.is_array() || blocks.empty()) {
      return std::unexpected(
          operation_prefix(n) +
          "append_blocks нужен непустой массив blocks — как у create_docx — или source с путём к .md");
    }
    // All blocks are rendered into one fragment, so a block that cannot be rendered fails the
    // operation before anything is added to `out`.
    auto xml = render_docx_blocks(blocks);
    if (!xml) return std::unexpected(operation_prefix(n) + xml.error());
    out.appended.push_back(std::move(*xml));
    out.applied.push_back("append_blocks: " + std::to_string(blocks.size()) + " блоков");
  } else {
    return std::unexpected(operation_prefix(n) + "«" + name + std::string(kUnknownOperation));
  }
  return {};
}

// Where appended content goes: before the body's own section properties (a w:sectPr that is a child
// of w:body, never one inside a tracked change or a paragraph), else before </w:body>. A document with
// several bodies ends with the last, so that is where its end is.
std::optional<std::size_t> append_point(std::string_view xml) {
  // Overwritten each time a body closes, which makes the last body win. The result of read_xml is
  // not examined: a point found before the reading stopped is still returned.
  std::optional<std::size_t> point;
  std::optional<std::size_t> section;
  // `depth` counts the elements open around the current event. `body_depth` is the value it has
  // directly inside the open body, or -1 outside one, and that is also what makes a w:body nested
  // in another be ignored.
  int depth = 0, body_depth = -1;
  (void)read_xml(xml, [&](const XmlEvent& event) {
    if (event.kind == XmlEventKind::start || event.kind == XmlEventKind::empty) {
      if (event.name == "w:body" && event.kind == XmlEventKind::start && body_depth < 0) {
        body_depth = depth + 1;
        section.reset();
      }
      // Compared before the element itself is counted. With the body as child of the root,
      // body_depth is 2: a w:sectPr directly in the body is met at depth 2 and noted, one inside a
      // paragraph's properties at depth 4 and skipped. If the body has several, the last one
      // counts.
      if (event.name == "w:sectPr" && depth == body_depth) section = event.offset;
      if (event.kind == XmlEventKind::start) ++depth;
    } else if (event.kind == XmlEventKind::end) {
      // At an end event `depth` still includes the closing element, so the body's own end is the
      // one met at body_depth. The comparison therefore has to stay ahead of the decrement.
      if (event.name == "w:body" && depth == body_depth) {
        point = section.value_or(event.offset);
        body_depth = -1;
      }
      --depth;
    }
    return true;
  });
  // Empty when no body was closed. A self-closed w:body counts as none, since it arrives as an
  // empty event and has no inside to insert into.
  return point;
}

// With nothing to append it returns at once, so edits without append operations do not need an
// append point.
std::expected<void, base::Failure> place_appended(std::string& xml, const std::vector<std::string>& fragments) {
  if (fragments.empty()) return {};
  const auto at = append_point(xml);
  if (!at) return std::unexpected(std::string("В документе нет тела (w:body)"));
  // Joined first and inserted once: `at` is an offset into the present text, and one insertion
  // keeps the fragments in order without having to work out a new offset after each.
  std::string joined;
  for (const auto& fragment : fragments) joined += fragment;
  xml.insert(*at, joined);
  return {};
}

}  // namespace

// The parts come from memory, so `target` may be the very file the package was read from. The
// value returned is what write_staged reports about the backup, and docx_edit passes it on to the
// caller.
std::expected<std::optional<std::string>, base::Failure> write_docx_package(const std::filesystem::path& target,
                                                                            const DocxPackage& package,
                                                                            std::string_view document_xml,
                                                                            std::string_view operation) {
  auto written = write_staged(target, operation, [&](int staged) -> std::expected<void, base::Failure> {
    // The archive writer closes its own copy of the descriptor; write_staged flushes the file.
    const int fd = ::fcntl(staged, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(files::errno_text(errno));
    // One time stamp, taken at the moment of writing, is handed to the archive writer; the stamps
    // of the source archive are not carried over.
    ZipWriter zip(fd, {.stamp = dos_stamp_utc(static_cast<std::int64_t>(std::time(nullptr)))});
    for (const auto& part : package.parts) {
      // The body takes the new XML, a name ending in a slash is a directory entry and gets no
      // data, and any other part is written with the bytes that were read.
      const std::string_view data = part.name == "word/document.xml" ? document_xml
                                    : part.name.ends_with('/')       ? std::string_view()
                                                                     : std::string_view(part.data);
      if (auto added = zip.add(part.name, data); !added) return added;
    }
    return zip.finish();
  });
  if (!written) return std::unexpected(written.error().text);
  return *written;
}

// Reading, checking and rewriting all happen in memory before ensure_parent_dirs, the first step
// that changes the disk. A bad operation, a failed rewrite or a missing body thus leaves the
// target as it was.
std::expected<WrittenFileDetails, base::Failure> docx_edit(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  // The error_code overload of status does not throw. A path that cannot be examined has no known
  // status, so it too ends up as not found.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(*path, ec))) {
    return std::unexpected(base::not_found("Документ не найден: " + path_text(*path)));
  }
  const Json* operations = member(args, "operations");
  if (operations == nullptr || !operations->is_array() || operations->empty()) {
    return std::unexpected(std::string("Нужен непустой массив operations"));
  }
  // The document is edited in place unless output names another path; a blank output counts as
  // absent.
  std::filesystem::path target = *path;
  if (auto output = string_member(args, "output"); output && !base::trim_unicode_space(*output).empty()) {
    auto made = absolute_path(*output);
    if (!made) return std::unexpected(made.error());
    target = *made;
  }
  auto package = open_docx(*path);
  if (!package) return std::unexpected(package.error());

  ReadOperations read;
  std::size_t n = 0;
  for (const auto& op : *operations) {
    if (auto ok = read_operation(op, ++n, read); !ok) return std::unexpected(ok.error());
  }
  // The order matters: the plan runs on the body as it was opened, then the append point is looked
  // up in the rewritten text, because an offset from before the rewrite could point elsewhere.
  auto rewritten = rewrite_document_xml(package->document_xml, read.plan);
  if (!rewritten) return std::unexpected(rewritten.error());
  if (auto placed = place_appended(rewritten->xml, read.appended); !placed) return std::unexpected(placed.error());

  // A find is listed when its replacement matched nowhere (later replacements see earlier results).
  Json not_found = Json::array();
  // `matches` runs parallel to plan.replacements, so index i speaks of the same entry in both,
  // fill pairs included.
  for (std::size_t i = 0; i < read.plan.replacements.size(); ++i) {
    const auto& find = read.plan.replacements[i].find;
    if (find.empty() || rewritten->matches[i] > 0) continue;
    // Two unmatched replacements with the same find are reported once.
    if (std::find(not_found.begin(), not_found.end(), Json(find)) == not_found.end()) not_found.push_back(find);
  }

  if (auto made = ensure_parent_dirs(target); !made) return std::unexpected(made.error());
  auto backup = write_docx_package(target, *package, rewritten->xml, "docx_edit");
  if (!backup) return std::unexpected(backup.error());

  Json extra = Json::object();
  extra["applied"] = std::move(read.applied);
  // Counts fragments, not blocks: one append_blocks with twelve blocks adds 1.
  extra["blocks_appended"] = read.appended.size();
  extra["not_found"] = std::move(not_found);
  extra["paragraphs_deleted"] = rewritten->paragraphs_deleted;
  extra["paragraphs_inserted"] = rewritten->paragraphs_inserted;
  extra["replacements_made"] = rewritten->replacements_made;
  extra["source"] = path_text(*path);
  return WrittenFileDetails{path_text(target), *backup, std::move(extra)};
}

}  // namespace nivora::tools::docx
