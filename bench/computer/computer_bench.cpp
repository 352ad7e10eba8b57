// Computer-use benchmark: a full-screen screenshot to PNG against ImageMagick's `import -window root`
// of the same screen, and finding an element by its id (and by its name) in a window of 2,000
// accessible elements. Run by run.sh on a desktop it starts; prints medians and the ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "src/computer/computer_tools.hpp"
#include "src/computer/ui_automation.hpp"
#include "src/platform/accessibility.hpp"
#include "src/platform/foreground_window.hpp"
#include "src/platform/input_injector.hpp"
#include "src/platform/screen.hpp"

namespace {

using namespace nivora;
using Clock = std::chrono::steady_clock;

// Sorts the samples and takes the one at index size / 2: the fifth smallest of nine runs, the
// second of three. There is no warm-up, so the first, possibly slower, call is one of the samples.
// `runs` must be at least 1, since the index needs an element.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Starts the program directly, without a shell, so `target` needs no quoting. The caller's timing
// covers process start, capture and writing the PNG.
void run_import(const std::string& target) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("import", "import", "-window", "root", target.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, and 127 makes the parent's status check fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; death by a
  // signal counts as failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "import failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <work folder> <window id of the fixture with 2000 rows>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // The id must be decimal: in base 10, parsing "0x1c00007" stops at the x and gives 0.
  const auto window_id = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

  auto screen = platform::create_x11_screen();
  auto windows = platform::create_x11_window_system();
  auto input = platform::create_x11_input();
  auto accessibility = platform::create_atspi_accessibility();
  computer::Services services;
  // Services receives raw pointers; the owners above are locals of main and stay alive for all the
  // calls below.
  services.screen = screen.get();
  services.windows = windows.get();
  services.input = input.get();
  services.accessibility = accessibility.get();

  const int runs = 9;
  std::string failure;
  // The lambda can't return an error through median_ms, so it leaves it in `failure`. A later
  // success doesn't clear it: one failed run of nine ends the benchmark.
  const double ours = median_ms(runs, [&] {
    auto shot = computer::computer_tool(services, "take_screenshot", nlohmann::json::object());
    if (!shot) failure = shot.error();
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "take_screenshot failed: %s\n", failure.c_str());
    return 1;
  }
  const double reference = median_ms(runs, [&] { run_import(folder + "/import.png"); });
  std::printf(
      "screenshot 1920x1080 to PNG: take_screenshot %.1f ms, import -window root %.1f ms, ratio %.2f (goal <= 0.50)\n",
      ours, reference, ours / reference);

  // The last row's element id, then the lookup by id as ui_click and ui_read_text do it.
  auto last = computer::ui_automation_tool(
      services, "ui_find", nlohmann::json{{"window_id", window_id}, {"name", "Строка 2000"}, {"limit", 1}});
  // `last` is tested before it is dereferenced; a successful call with no match gives an empty
  // list and stops here too.
  if (!last || (*last)["elements"].empty()) {
    std::fprintf(stderr, "the fixture's last row was not found: %s\n",
                 last ? last->dump().c_str() : last.error().c_str());
    return 1;
  }
  const std::string id = (*last)["elements"][0]["element_id"];
  // The id was fetched outside the timer, so only the reads by id are measured.
  const double lookup = median_ms(runs, [&] {
    auto read = computer::ui_automation_tool(services, "ui_read_text",
                                             nlohmann::json{{"window_id", window_id}, {"element_id", id}});
    if (!read) failure = read.error();
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "ui_read_text failed: %s\n", failure.c_str());
    return 1;
  }
  const double search = median_ms(3, [&] {
    (void)computer::ui_automation_tool(services, "ui_find",
                                       nlohmann::json{{"window_id", window_id}, {"name", "Строка 2000"}});
  });
  std::printf("element lookup by id in a 2000-element tree: %.1f ms (goal < 300 ms)\n", lookup);
  std::printf("ui_find by name over the same tree (for information): %.1f ms\n", search);
  return 0;
}
