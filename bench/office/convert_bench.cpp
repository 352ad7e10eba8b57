// docx → pdf of a 50-page document: convert_document (cold and warm bridge) against soffice run directly.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "src/convert/convert_document.hpp"
#include "src/office_bridge/bridge.hpp"
#include "tools/system/external_program.hpp"
#include "tools/system/program_locator.hpp"

namespace fs = std::filesystem;
using namespace nivora;
using namespace std::chrono_literals;

namespace {

// Builds a 50-page docx with python-docx, then times its conversion to PDF two ways over three
// rounds: soffice started as a process of its own, and convert_document called inside this
// process. Each round gives both sides a first and a second run, and the order matters: a new
// profile folder and a bridge shutdown make the first runs cold, while the second runs reuse what
// the first left behind. The four series of times are then reduced to medians and printed with
// their ratios.
bool run(const std::string& program, const std::vector<std::string>& args) {
  auto ran = tools::system::run_external_program(program, args, 600s, nullptr, [] { return true; });
  // Two failures are told apart here: no result at all, which carries its own error text, and a
  // program that ran but ended with a non-zero code, whose stderr is shown.
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), ran ? ran->stderr_text.c_str() : ran.error().c_str());
    return false;
  }
  return true;
}

// Takes a copy, so the caller's series keeps its order. The series must not be empty; three rounds
// give index 1, the middle value, and an even count would give the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? argv[1] : "/tmp/nivora-office-bench";
  std::error_code ec;
  // The whole tree is erased first, so the argument must name a folder with nothing to keep. This
  // also removes the profiles of an earlier run, which would otherwise make the cold runs warm.
  fs::remove_all(root, ec);
  fs::create_directories(root / "data");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path docx = root / "report.docx";
  // Fifty pages: headings, paragraphs and a table on every page.
  if (!run("/usr/bin/python3",
           {"-c",
            "import docx, sys\n"
            "from docx.enum.text import WD_BREAK\n"
            "d = docx.Document()\n"
            "for page in range(50):\n"
            "    d.add_heading('Раздел %d' % (page + 1), 1)\n"
            "    for i in range(6):\n"
            "        d.add_paragraph('Абзац %d раздела %d: квартальный отчёт о продажах, закупках и остатках на "
            "складах '\n"
            "                        'с пояснениями к каждой строке таблицы ниже. ' % (i + 1, page + 1) * 2)\n"
            "    t = d.add_table(rows=4, cols=3)\n"
            "    for r in range(4):\n"
            "        for c in range(3): t.cell(r, c).text = 'ячейка %d.%d' % (r, c)\n"
            "    d.add_paragraph().add_run().add_break(WD_BREAK.PAGE)\n"
            "d.save(sys.argv[1])\n",
            docx.string()})) {
    return 1;
  }
  auto soffice = tools::system::locate_program_binary("soffice");
  if (!soffice) {
    std::fprintf(stderr, "soffice not found\n");
    return 1;
  }
  constexpr int kRounds = 3;
  std::vector<double> direct_cold, direct_warm, ours_cold, ours_warm;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path profile = root / ("profile-" + std::to_string(round));
    // Here out is a folder and soffice names the PDF after the input, as in
    // direct-cold-0/report.pdf; the other side is given the full file name instead.
    const auto direct = [&](const std::string& out) {
      return run(soffice->string(),
                 {"-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore", "--nologo",
                  "--convert-to", "pdf", "--outdir", (root / out).string(), docx.string()});
    };
    direct_cold.push_back(bench::seconds_of([&] { direct("direct-cold-" + std::to_string(round)); }));
    direct_warm.push_back(bench::seconds_of([&] { direct("direct-warm-" + std::to_string(round)); }));

    office_bridge::com_bridge_shutdown();  // every round starts a bridge of its own, as the first task of a day
    const auto ours = [&](const std::string& name) {
      auto converted = convert::convert_document(
          convert::Json{{"path", docx.string()}, {"format", "pdf"}, {"output", (root / name).string()}},
          convert::real_document_engines(), nullptr);
      if (!converted) std::fprintf(stderr, "convert_document failed: %s\n", converted.error().c_str());
    };
    ours_cold.push_back(bench::seconds_of([&] { ours("ours-cold-" + std::to_string(round) + ".pdf"); }));
    ours_warm.push_back(bench::seconds_of([&] { ours("ours-warm-" + std::to_string(round) + ".pdf"); }));
  }
  // The last warm run leaves a bridge up, so it is ended before the results are printed.
  office_bridge::com_bridge_shutdown();
  // Above 1 means convert_document is the slower one: 2.2 s against 2.0 s gives 1.10, just at the
  // goal.
  const double cold = median(ours_cold) / median(direct_cold);
  std::printf("docx → pdf, 50 pages (median of %d rounds)\n", kRounds);
  std::printf(
      "  first conversion:  convert_document %.2f s, soffice --convert-to %.2f s (fresh profile)  ratio %.2f× "
      "(goal ≤ 1.1×)\n",
      median(ours_cold), median(direct_cold), cold);
  std::printf(
      "  second conversion: convert_document %.2f s (warm bridge), soffice --convert-to %.2f s (profile "
      "kept)  ratio %.2f×\n",
      median(ours_warm), median(direct_warm), median(ours_warm) / median(direct_warm));
  return 0;
}
