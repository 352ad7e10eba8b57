// Benchmarks of the system tools through execute_tool, each against a reference measured in the same run:
// run_command of `true` against a bare spawn of /bin/sh -c true (goal: under 2 ms of overhead), and
// installed_apps over 2,000 desktop entries against reading the same files (goal: under 200 ms).
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/tool_app.hpp"
#include "tools/system/run_command.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivora::Json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double bare_spawn_ms() {
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "posix_spawn of /bin/sh failed\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ms_since(start);
}

struct BenchApp {
  nivora::bench::ToolApp tool_app;

  double call_ms(const Json& request) {
    const auto start = Clock::now();
    auto reply = nivora::execute_tool_call(tool_app.app(), request);
    const double elapsed = ms_since(start);
    if (!reply || !(*reply)["ok"].get<bool>()) {
      std::fprintf(stderr, "tool call failed: %s\n", reply ? reply->dump().c_str() : reply.error().c_str());
      std::exit(1);
    }
    return elapsed;
  }
};

void bench_run_command(BenchApp& bench) {
  constexpr int kRounds = 300;
  std::vector<double> bare;
  std::vector<double> tool;
  std::vector<double> handler;
  for (int i = 0; i < 20; ++i) (void)bare_spawn_ms();
  for (int i = 0; i < kRounds; ++i) {
    bare.push_back(bare_spawn_ms());
    tool.push_back(bench.call_ms({{"name", "run_command"}, {"args", {{"command", "true"}}}, {"call_id", "rc" + std::to_string(i)}}));
    const auto start = Clock::now();
    if (!nivora::tools::system::run_command({{"command", "true"}}, nullptr)) std::exit(1);
    handler.push_back(ms_since(start));
  }
  const double b = median(bare);
  const double t = median(tool);
  std::printf("run_command `true` through execute_tool: %.3f ms (median of %d)\n", t, kRounds);
  std::printf("the handler alone, without execute_tool: %.3f ms\n", median(handler));
  std::printf("bare posix_spawn + waitpid of /bin/sh -c true: %.3f ms\n", b);
  std::printf("overhead of the tool: %.3f ms (goal under 2 ms), ratio tool / bare: %.2f\n\n", t - b, t / b);
}

void bench_installed_apps(BenchApp& bench, const fs::path& dir) {
  const fs::path apps = dir / "data" / "applications";
  fs::create_directories(apps);
  for (int i = 0; i < 2000; ++i) {
    std::ofstream(apps / ("app" + std::to_string(i) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Программа " << i << "\nName[ru]=Программа " << i
        << "\nExec=/usr/bin/app" << i << " %F\nIcon=app\nCategories=Office;\n";
  }
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  constexpr int kRounds = 15;
  std::vector<double> reference;
  std::vector<double> tool;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(apps)) bytes += read_text(entry.path()).size();
    reference.push_back(ms_since(start));
    if (bytes == 0) {
      std::fprintf(stderr, "the desktop entries were not written\n");
      std::exit(1);
    }
    tool.push_back(bench.call_ms({{"name", "installed_apps"}, {"call_id", "ia" + std::to_string(i)}}));
  }
  const double r = median(reference);
  const double t = median(tool);
  std::printf("installed_apps over 2,000 desktop entries through execute_tool: %.1f ms (goal under 200 ms, ratio to "
              "goal %.2f)\n",
              t, t / 200.0);
  std::printf("reading the same 2,000 files: %.1f ms, ratio tool / reading: %.2f\n", r, t / r);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-system-tools-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  BenchApp bench;
  bench_run_command(bench);
  bench_installed_apps(bench, dir);
  fs::remove_all(dir);
  return 0;
}
