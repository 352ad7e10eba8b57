// Times the Word and PDF tools, called through the tool registry as execute_tool calls them, against pdftotext,
// qpdf, pdftoppm and python-docx on the same files in the same run, and prints the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/timing.hpp"
#include "tests/pdf/pdf_maker.hpp"
#include "tools/pdf/render.hpp"
#include "tools/tool_registry.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace pdf_testing = nivora::tools::pdf::testing;

namespace {

using nivora::bench::best_of;

// Any non-zero status ends the benchmark, so a reference command that failed never gets a time in
// the report. The exit also skips the final cleanup, leaving the work folder for inspection.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Single quotes keep spaces and shell characters in the path literal; the path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Exits on a failed answer, so a quick failure can't be reported as a fast run.
void tool(const char* name, const Json& args) {
  const auto answer = nivora::tools::library_registry().call(name, args);
  if (!answer.ok) {
    std::fprintf(stderr, "%s failed: %s\n", name, answer.error.value_or("").c_str());
    std::exit(1);
  }
}

// The ratio is ours / theirs, so 0.5 s against 2 s prints 0.25 and lower is better. The goal is
// only printed, not enforced. Flushing shows each row as soon as it is measured, even through a
// pipe.
void report(const char* what, double ours, const char* reference, double theirs, const char* goal) {
  std::printf("%-46s %8.3f s | %-34s %8.3f s | ratio %5.2f (%s)\n", what, ours, reference, theirs, ours / theirs, goal);
  std::fflush(stdout);
}

// Reads the text of the paragraphs and table cells into lists, so the reference extracts content
// and doesn't merely open the file.
constexpr const char* kPythonDocx = R"(
import docx, sys
d = docx.Document(sys.argv[1])
texts = [p.text for p in d.paragraphs]
cells = [[c.text for c in r.cells] for t in d.tables for r in t.rows]
print(len(texts), len(cells))
)";

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-docs-bench";
  // The work folder is emptied here and deleted at the end, so the argument must not name a folder
  // whose contents matter.
  fs::remove_all(base);
  fs::create_directories(base / "data");
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);

  // A 500-page text PDF, 45 lines a page.
  pdf_testing::PdfSpec spec;
  for (int p = 1; p <= 500; ++p) {
    pdf_testing::PageSpec page;
    for (int line = 0; line < 45; ++line) {
      page.lines.push_back("Page " + std::to_string(p) + " line " + std::to_string(line) +
                           " of the annual report with numbers 12345 and words");
    }
    page.shade = p;
    spec.pages.push_back(std::move(page));
  }
  const fs::path pdf = base / "report.pdf";
  {
    // The inner scope closes the stream, putting the whole file on disk before qpdf opens it.
    std::ofstream out(pdf, std::ios::binary);
    out << pdf_testing::make_pdf(spec);
  }
  // The same file as qpdf writes it (compressed streams), so both sides read a usual file.
  shell("qpdf " + quoted(pdf) + " " + quoted(base / "report-q.pdf") + " && mv " + quoted(base / "report-q.pdf") + " " +
        quoted(pdf));

  double ours = best_of(3, [&] { tool("read_pdf", {{"path", pdf.string()}, {"max_chars", 400000}}); });
  double theirs = best_of(3, [&] { shell("pdftotext " + quoted(pdf) + " /dev/null"); });
  report("read_pdf, 500 text pages", ours, "pdftotext", theirs, "goal <= 1.2");

  std::string odd;
  // Builds "1,3,5,...,499", 250 pages, with a comma before each number but the first. This is the
  // same selection as qpdf's 1-z:odd, where z is the last page.
  for (int p = 1; p <= 500; p += 2) odd += (odd.empty() ? "" : ",") + std::to_string(p);
  const fs::path kept = base / "kept.pdf";
  ours = best_of(3, [&] {
    tool("pdf_pages",
         {{"operation", "extract"}, {"path", pdf.string()}, {"pages", odd}, {"destination", kept.string()}});
  });
  theirs =
      best_of(3, [&] { shell("qpdf " + quoted(pdf) + " --pages . 1-z:odd -- " + quoted(base / "kept-qpdf.pdf")); });
  report("pdf_pages keeping every other page", ours, "qpdf --pages . 1-z:odd", theirs, "goal <= 1.2");

  // Calls the renderer directly, not through tool(), so it checks for failure itself. Both sides
  // render page 1 only, at 150 dpi.
  ours = best_of(5, [&] {
    auto pages = nivora::tools::pdf::render_pdf_pages(pdf.string(), {1}, 150, 8192);
    if (!pages) {
      std::fprintf(stderr, "render failed: %s\n", pages.error().c_str());
      std::exit(1);
    }
  });
  theirs = best_of(5, [&] { shell("pdftoppm -r 150 -f 1 -l 1 " + quoted(pdf) + " " + quoted(base / "page")); });
  report("page rendering at 150 dpi", ours, "pdftoppm -r 150", theirs, "goal <= 1.2");

  // About 300 pages: 9,000 paragraphs and 30 tables of 20 rows.
  Json blocks = Json::array();
  // Each section adds a heading, 300 paragraphs and a table, so 30 sections give 30 * 302 = 9,060
  // blocks.
  for (int section = 0; section < 30; ++section) {
    blocks.push_back({{"type", "heading"}, {"level", 1}, {"text", "Раздел " + std::to_string(section + 1)}});
    for (int p = 0; p < 300; ++p) {
      blocks.push_back({{"type", "paragraph"},
                        {"text", "Абзац " + std::to_string(p) + " раздела " + std::to_string(section) +
                                     ": текст договора с условиями поставки, сроками и суммами."}});
    }
    Json rows = Json::array();
    // Three plain strings become a JSON array, one row of cells: r = 7 gives "Товар 7", "700",
    // "шт.". The key and value pairs used for the blocks become objects instead.
    for (int r = 0; r < 20; ++r) rows.push_back({"Товар " + std::to_string(r), std::to_string(r * 100), "шт."});
    blocks.push_back({{"type", "table"}, {"rows", rows}});
  }
  const fs::path docx = base / "long.docx";
  // Runs once, outside the timers; both readers then open this same file.
  tool("create_docx", {{"path", docx.string()}, {"title", "Большой документ"}, {"blocks", blocks}});
  {
    // The scope closes the script file, so its text is flushed before Python reads it.
    std::ofstream script(base / "read.py");
    script << kPythonDocx;
  }
  // The tool runs inside this process, while each python-docx run also pays for starting the
  // interpreter and importing the library.
  ours = best_of(3, [&] { tool("read_docx", {{"path", docx.string()}}); });
  theirs =
      best_of(3, [&] { shell("/usr/bin/python3 " + quoted(base / "read.py") + " " + quoted(docx) + " > /dev/null"); });
  report("read_docx, about 300 pages", ours, "python-docx", theirs, "goal <= 0.2");
  fs::remove_all(base);
  return 0;
}
