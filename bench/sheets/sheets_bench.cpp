// One spreadsheet tool call per process, timed as the user waits for it, with the process's peak memory.
// Used by bench/sheets/run.sh, which compares the times against openpyxl and LibreOffice on the same files.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/sheets/package.hpp"
#include "tools/sheets/sheet_tools.hpp"

namespace {

using nivora::tools::sheets::Json;

// Runs the one spreadsheet operation named by the first argument on the file named by the second,
// then prints its wall time, processor times and peak memory on one line. Each branch reduces its
// tool's result to an error text, empty on success, so that measuring and reporting are shared by
// all of them. The style operation also counts the workbook's cell formats before and after the
// edit. The exit code is 2 for bad usage, 1 for a tool error and 0 otherwise.
std::size_t xf_records(const std::string& path) {
  auto package = nivora::tools::sheets::ZipPackage::open(path);
  if (!package) return 0;
  const auto styles = package->read("xl/styles.xml");
  if (!styles) return 0;
  const auto start = styles->find("<cellXfs");
  const auto end = styles->find("</cellXfs>");
  std::size_t n = 0;
  // Starting at <cellXfs leaves out xf records in earlier sections such as cellStyleXfs. When no
  // match is left, find gives npos, the largest value, so the comparison ends the loop even if the
  // closing tag is absent too.
  for (auto pos = styles->find("<xf", start); pos < end; pos = styles->find("<xf", pos + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s read|inspect|query|edit|style PATH | create PATH ROWS\n", argv[0]);
    return 2;
  }
  namespace sheets = nivora::tools::sheets;
  const std::string op = argv[1];
  const std::string path = argv[2];
  // The span covers the whole chosen branch, including the building of the rows for create and the
  // first format count for style.
  const auto begin = std::chrono::steady_clock::now();
  std::string error;
  std::size_t xf_before = 0;
  if (op == "read") {
    auto r = sheets::read_xlsx({{"path", path}, {"limit", 200}});
    if (!r) error = r.error();
  } else if (op == "inspect") {
    auto r = sheets::xlsx_inspect({{"path", path}});
    if (!r) error = r.error();
  } else if (op == "query") {
    // The file has to carry columns named Отдел, Сумма and Код.
    auto r = sheets::table_query({{"path", path},
                                  {"where", {{{"column", "Сумма"}, {"op", ">"}, {"value", 1000}}}},
                                  {"group_by", {"Отдел"}},
                                  {"aggregate", {{{"column", "Сумма"}}, {{"column", "Код"}, {"fn", "count"}}}}});
    if (!r) error = r.error();
  } else if (op == "edit") {
    auto r =
        sheets::xlsx_edit({{"path", path}, {"operations", {{{"op", "set_cell"}, {"cell", "B5000"}, {"value", 42}}}}});
    if (!r) error = r.error();
  } else if (op == "style") {
    // Has to come before the edit, because the later count reads the same path.
    xf_before = xf_records(path);
    auto r = sheets::xlsx_edit(
        {{"path", path},
         {"operations", {{{"op", "set_style"}, {"range", "A1:Y2000"}, {"bold", true}, {"fill", "FFEE00"}}}}});
    if (!r) error = r.error();
  } else if (op == "create") {
    const long rows = argc > 3 ? std::stol(argv[3]) : 10000;
    Json data = Json::array();
    for (long r = 0; r < rows; ++r) {
      // The day stays one digit after the 0: r = 8 gives 09 and r = 9 gives 01 again. With the
      // headers in row 1, record r sits in row r + 2, so the formula of record 0 is =B2*2 and
      // points at its own row.
      Json row = Json::array(
          {r, r * 1.5, "2024-01-0" + std::to_string(r % 9 + 1), "Склад", "=B" + std::to_string(r + 2) + "*2"});
      // Fills columns 5 to 19, which with the five above match the 20 headers. Multiples of 3 get
      // text, drawn from 100 different strings; the others get numbers.
      for (int i = 5; i < 20; ++i) row.push_back(i % 3 ? Json(r * i) : Json("текст " + std::to_string(r % 100)));
      data.push_back(std::move(row));
    }
    Json headers = Json::array();
    for (int i = 0; i < 20; ++i) headers.push_back("Поле " + std::to_string(i));
    auto r =
        sheets::create_xlsx({{"path", path}, {"sheets", {{{"name", "Данные"}, {"headers", headers}, {"rows", data}}}}});
    if (!r) error = r.error();
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  // Read before the second format count, which therefore stays out of the time.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  struct rusage main_thread {};
  ::getrusage(RUSAGE_THREAD, &main_thread);
  if (!error.empty()) {
    std::fprintf(stderr, "%s failed: %s\n", op.c_str(), error.c_str());
    return 1;
  }
  // Processor time (all threads, user and system) beside the wall time: on a loaded machine the two differ a lot.
  // The calling thread's share is the part the other threads cannot shorten: near the wall time on an idle machine.
  auto cpu_of = [](const struct rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  // Linux gives ru_maxrss in KiB, hence the division by 1024.
  std::printf("%s ms=%.0f cpu_ms=%.0f main_cpu_ms=%.0f rss_mb=%.0f\n", op.c_str(), ms, cpu_of(usage),
              cpu_of(main_thread), static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (op == "style") {
    const std::size_t xf_after = xf_records(path);
    std::printf("set_style over 50000 cells: cell formats %zu -> %zu (+%zu)\n", xf_before, xf_after,
                xf_after - xf_before);
  }
  return 0;
}
