// create_docx: a new five-part package (content types, relationships, styles, document).
#include "tools/args.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/docx/markdown.hpp"
#include "tools/docx/writer.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::docx {
namespace {

// Builds a new Word document from an optional title, plain paragraphs and structured blocks.
// create_docx renders these to body XML in that order, wraps them with document_part and hands the
// package to write_docx_package. The helpers above it produce the fixed parts as strings. Part
// names, relationship targets and style ids are repeated across those strings and must agree, or
// Word cannot connect the parts.
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The defaults cover parts by extension, and the overrides give the document and the styles their
// specific types. A further part with a type of its own needs an override here as well as an entry
// in package.parts.
std::string content_types() {
  return std::string(kDeclaration) +
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
         R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
         R"(</Types>)";
}

// Makes a part with a single relationship, so the fixed id rId1 cannot clash. A target is resolved
// against the folder of the part that owns it: "styles.xml" from word/document.xml means
// word/styles.xml. Both arguments are inserted unescaped and must be valid attribute text.
std::string relationships(std::string_view type, std::string_view target) {
  return std::string(kDeclaration) +
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         R"(<Relationship Id="rId1" Type=")" + std::string(type) + R"(" Target=")" + std::string(target) + R"("/>)" +
         "</Relationships>";
}

// Spacing is in twentieths of a point and size in half-points, so heading_style(1, 360, 120, 30)
// means 18 pt before, 6 pt after and 15 pt text. Outline levels count from zero, hence level - 1.
std::string heading_style(int level, int before, int after, int size) {
  const std::string n = std::to_string(level);
  const std::string sz = std::to_string(size);
  return R"(<w:style w:type="paragraph" w:styleId="Heading)" + n + R"("><w:name w:val="heading )" + n +
         R"("/><w:basedOn w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=")" +
         std::to_string(before) + R"(" w:after=")" + std::to_string(after) + R"("/><w:outlineLvl w:val=")" +
         std::to_string(level - 1) + R"("/></w:pPr><w:rPr><w:b/><w:sz w:val=")" + sz + R"("/><w:szCs w:val=")" + sz +
         R"("/></w:rPr></w:style>)";
}

// The defaults are 11 pt text (22 half-points) with 6 pt after each paragraph and 1.15 line
// spacing (276 of 240). The other styles are based on Normal and state only what differs.
std::string styles_part() {
  return std::string(kDeclaration) + R"(<w:styles xmlns:w=")" + std::string(kMainNamespace) + R"(">)" +
         R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>)"
         R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="ru-RU"/></w:rPr></w:rPrDefault>)"
         R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault>)"
         R"(</w:docDefaults>)"
         R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
         R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:qFormat/>)"
         R"(<w:pPr><w:spacing w:after="240"/><w:jc w:val="center"/></w:pPr>)"
         R"(<w:rPr><w:b/><w:sz w:val="36"/><w:szCs w:val="36"/></w:rPr></w:style>)" +
         heading_style(1, 360, 120, 30) + heading_style(2, 240, 80, 26) + heading_style(3, 200, 60, 24) +
         R"(<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:basedOn w:val="Normal"/>)"
         R"(<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:style>)"
         "</w:styles>";
}

// `body` must already be XML, as it is inserted as it stands. The section properties have to be
// the last child of w:body. The page is A4, 210 by 297 mm, with margins of about 3 cm on the left,
// 1.5 cm on the right and 2 cm at top and bottom.
std::string document_part(std::string_view body) {
  return std::string(kDeclaration) + R"(<w:document xmlns:w=")" + std::string(kMainNamespace) + R"("><w:body>)" +
         std::string(body) +
         R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="850" w:bottom="1134" )"
         R"(w:left="1701" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>)";
}

}  // namespace

std::expected<WrittenFile, base::Failure> create_docx(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto made = ensure_parent_dirs(*path); !made) return std::unexpected(made.error());

  const auto title = files::optional_string_arg(args, "title");
  // Points into `args` and is null when the key is missing or holds something other than an array.
  // An empty array is accepted and counts as content given.
  const Json* paragraphs =
      args.is_object() && args.contains("paragraphs") && args["paragraphs"].is_array() ? &args["paragraphs"] : nullptr;
  Json blocks = Json::array();
  // `source` wins over `blocks` when both are present. `paragraphs` does not compete with them: it
  // is written first, and the blocks follow it.
  if (auto source = files::optional_string_arg(args, "source")) {
    auto loaded = load_markdown_source(*source);
    if (!loaded) return std::unexpected(loaded.error());
    blocks = std::move(*loaded);
  } else if (args.is_object() && args.contains("blocks") && args["blocks"].is_array()) {
    blocks = args["blocks"];
  } else if (paragraphs == nullptr) {
    return std::unexpected(std::string("Нужен массив paragraphs, blocks или source — путь к .md"));
  }

  std::string body;
  if (title) body += paragraph_xml(*title, std::string("Title"), false);
  if (paragraphs != nullptr) {
    for (const auto& p : *paragraphs) body += paragraphs_by_line_xml(value_text(&p), std::nullopt, false);
  }
  // With only `paragraphs` given, `blocks` is still the empty array here. Rendering comes before
  // the package is written, so a block that fails to render leaves an existing file at the path
  // untouched.
  auto rendered = render_docx_blocks(blocks);
  if (!rendered) return std::unexpected(rendered.error());
  body += *rendered;

  DocxPackage package;
  package.parts = {
      {"[Content_Types].xml", content_types()},
      {"_rels/.rels",
       relationships("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
                     "word/document.xml")},
      {"word/_rels/document.xml.rels",
       relationships("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles", "styles.xml")},
      {"word/styles.xml", styles_part()},
      {"word/document.xml", {}},
  };
  // The entry for word/document.xml in the list is empty, since the document text is passed
  // separately as the third argument.
  auto backup = write_docx_package(*path, package, document_part(body), "create_docx");
  if (!backup) return std::unexpected(backup.error());
  return WrittenFile{path_text(*path), *backup};
}

}  // namespace nivora::tools::docx
