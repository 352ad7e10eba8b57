// Word documents that other programs wrote (Apache POI's and python-docx's test files), read and edited,
// with python-docx as the outside reader that gives the expected answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/docx/docx_fixture.hpp"
#include "tools/docx/docx_tools.hpp"

namespace nivora::tools::docx::testing {
namespace {

using files::testing::FileToolsTest;

std::filesystem::path real_file(const std::string& name) {
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests/docx/fixtures/real" / name;
}

// Per document: the body's paragraphs as python-docx gives them (text of the runs, hyperlinks and
// tracked insertions included), and every run of every paragraph of every body with the element that
// holds it inside the paragraph, its text and its formatting.
constexpr const char* kPythonDocx = R"(
import docx, json, sys
from docx.text.paragraph import Paragraph
from docx.text.run import Run
W = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'
out = {}
for path in sys.argv[1:]:
    d = docx.Document(path)
    paragraphs = ["".join(Run(r, p).text for r in p._p.xpath("./w:r|./w:hyperlink/w:r|./w:ins/w:r"))
                  for p in d.paragraphs]
    bodies = []
    for body in d.element.iterchildren(W + 'body'):
        runs = []
        for p in body.iter(W + 'p'):
            para = Paragraph(p, d)
            for r in p.iter(W + 'r'):
                holder, up = 'p', r.getparent()
                while up is not p:
                    holder, up = up.tag.replace(W, ''), up.getparent()
                f = Run(r, para).font
                style = r.rPr.style if r.rPr is not None else None
                runs.append([holder, Run(r, para).text, None if f.color.type is None else str(f.color.rgb),
                             str(f.color.theme_color), str(f.underline), f.bold, style])
        bodies.append(runs)
    out[path] = {"paragraphs": paragraphs, "bodies": bodies}
print(json.dumps(out))
)";

class DocxRealFilesTest : public FileToolsTest {
 protected:
  std::filesystem::path copy(const std::string& name) {
    const auto path = at(name);
    std::filesystem::copy_file(real_file(name), path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    return path;
  }
  // Debian's python3-docx belongs to the system interpreter.
  Json python_docx(const std::vector<std::filesystem::path>& paths) {
    put(at("read.py"), kPythonDocx);
    std::string command = "/usr/bin/python3 " + quoted(at("read.py"));
    for (const auto& path : paths) command += " " + quoted(path);
    const std::string printed = run(command);
    EXPECT_FALSE(printed.empty()) << command;
    return printed.empty() ? Json::object() : Json::parse(printed);
  }
};

TEST_F(DocxRealFilesTest, ParagraphsAreThoseThatPythonDocxReads) {
  // Each holds empty-element paragraphs (<w:p/>, or <w:p w:rsidR=…/>), in the body and in table cells.
  const std::vector<std::string> names = {
      "poi__test-data_document_58067.docx",
      "poi__test-data_document_ThreeColFoot.docx",
      "python-docx__features_steps_test_files_comments-rich-para.docx",
      "python-docx__features_steps_test_files_tbl-having-tables.docx",
      "python-docx__features_steps_test_files_txt-font-props.docx",
  };
  std::vector<std::filesystem::path> paths;
  for (const auto& name : names) paths.push_back(real_file(name));
  const Json expected = python_docx(paths);
  for (const auto& path : paths) {
    auto reply = read_docx(Json{{"path", path.string()}});
    ASSERT_TRUE(reply.has_value()) << path << ": " << reply.error();
    const Json& paragraphs = expected[path.string()]["paragraphs"];
    EXPECT_EQ((*reply)["paragraphs_total"], paragraphs.size()) << path;
    Json texts = Json::array();
    for (const auto& p : (*reply)["paragraphs"]) {
      EXPECT_EQ(p["index"], texts.size()) << path;
      texts.push_back(p["text"]);
    }
    EXPECT_EQ(texts, paragraphs) << path;
  }
}

// The document's markup with the text of every w:t left out and xml:space="preserve" dropped: equal
// before and after an edit when the edit changed nothing but text.
std::string markup_without_text(const std::string& xml) {
  static const std::regex text(R"((<w:t(?: [^>]*)?>)[^<]*</w:t>)");
  static const std::regex space(R"( xml:space="preserve")");
  return std::regex_replace(std::regex_replace(xml, text, "$1</w:t>"), space, "");
}

TEST_F(DocxRealFilesTest, AReplaceChangesOnlyTheTextOfTheRunsItCovers) {
  struct Change {
    std::size_t run;  // index among the runs of the document's body, as python-docx lists them
    std::string text;
  };
  struct Case {
    std::string name;
    Json operations;
    std::vector<Change> changes;  // every other run keeps its text; every run keeps its formatting
  };
  const std::vector<Case> cases = {
      {"python-docx__features_steps_test_files_fnt-color.docx",
       {{{"op", "replace"}, {"find", "RGB"}, {"replace", "зелёный"}},
        // From the green run into the theme-coloured one: the replacement takes the green run.
        {{"op", "replace"}, {"find", "color Text with theme"}, {"replace", "цвет и"}}},
       {{2, "Text with зелёный цвет и"}, {3, " color"}}},
      {"python-docx__features_steps_test_files_run-enumerated-props.docx",
       {{{"op", "replace"}, {"find", "no underline,single"}, {"replace", "без подчёркивания, одинарное"}},
        {{"op", "replace"}, {"find", "double"}, {"replace", "двойное"}}},
       {{1, "без подчёркивания, одинарное"}, {2, " underline,"}, {3, "двойное underline."}}},
      {"python-docx__features_steps_test_files_par-hlink-frags.docx",
       // Four hyperlinks hold the find; the text outside them and their own runs stay where they are.
       {{{"op", "replace"}, {"find", "foo.com"}, {"replace", "пример.рф"}},
        {{"op", "replace"}, {"find", "Two with link"}, {"replace", "Два со ссылкой"}}},
       {{1, "Два со ссылкой"},
        {2, " to bookmark"},
        {5, "https://пример.рф"},
        {8, "https://пример.рф?q=bar"},
        {11, "http://пример.рф#introduction"},
        {14, "https://пример.рф?q=bar#the-bar"}}},
      {"poi__test-data_document_55966.docx",
       // Locked content controls keep their runs, inside the paragraph and around a whole paragraph.
       {{{"op", "replace"}, {"find", "within a paragraph"}, {"replace", "внутри абзаца"}},
        {{"op", "replace"}, {"find", "second control"}, {"replace", "второй элемент"}},
        {{"op", "replace"}, {"find", "the entire"}, {"replace", "весь"}}},
       {{0, "Content control внутри абзаца is here "},
        {1, "text content from внутри абзаца"},
        {3, "второй элемент with a new"},
        {5, "Content control that is весь paragraph"}}},
  };
  std::vector<std::filesystem::path> originals, edited;
  for (const auto& c : cases) {
    originals.push_back(real_file(c.name));
    edited.push_back(copy(c.name));
    auto result = docx_edit(Json{{"path", edited.back().string()}, {"operations", c.operations}});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->extra["not_found"], Json::array()) << c.name;
    // Nothing but text changed in the markup.
    EXPECT_EQ(markup_without_text(part_of(edited.back(), "word/document.xml")),
              markup_without_text(part_of(originals.back(), "word/document.xml")))
        << c.name;
  }
  std::vector<std::filesystem::path> all = originals;
  all.insert(all.end(), edited.begin(), edited.end());
  const Json seen = python_docx(all);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json expected = seen[originals[i].string()]["bodies"][0];
    for (const auto& change : cases[i].changes) {
      ASSERT_LT(change.run, expected.size()) << cases[i].name;
      expected[change.run][1] = change.text;
    }
    EXPECT_EQ(seen[edited[i].string()]["bodies"][0], expected) << cases[i].name;
  }
}

TEST_F(DocxRealFilesTest, AppendedParagraphsGoIntoTheLastOfSeveralBodies) {
  const auto path = copy("poi__test-data_document_MultipleBodyBug.docx");
  auto result = docx_edit(
      Json{{"path", path.string()}, {"operations", {{{"op", "append_paragraph"}, {"text", "Добавлено в конец"}}}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const Json seen = python_docx({real_file("poi__test-data_document_MultipleBodyBug.docx"), path});
  Json expected = seen[real_file("poi__test-data_document_MultipleBodyBug.docx").string()]["bodies"];
  ASSERT_EQ(expected.size(), 3u);
  expected[2].push_back(Json::array({"p", "Добавлено в конец", nullptr, "None", "None", nullptr, nullptr}));
  EXPECT_EQ(seen[path.string()]["bodies"], expected);
}

TEST_F(DocxRealFilesTest, APasswordProtectedDocumentSaysSo) {
  // POI's document with the password "pass": an OLE compound file around the encrypted package.
  const auto path = real_file("poi__test-data_document_bug53475-password-is-pass.docx");
  EXPECT_EQ(run("file -b " + quoted(path)), "CDFV2 Encrypted\n");
  auto read = read_docx(Json{{"path", path.string()}});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Документ Word защищён паролем на открытие");
  auto text = docx_plain_text(path);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Документ Word защищён паролем на открытие");
}

}  // namespace
}  // namespace nivora::tools::docx::testing
