// Benchmarks of the system tools through execute_tool, each against a reference measured in the same run:
// run_command of `true` against a bare spawn of /bin/sh -c true (goal: under 2 ms of overhead), and
// installed_apps over 2,000 desktop entries against reading the same files (goal: under 200 ms).
#include <spawn.h>
#include <sys/resource.h>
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

// Times two tools through execute_tool on one shared app, each in turn with a cheaper reference
// inside the same loop, so that a change of load falls on both. Timed gathers the wall and
// processor time of each run, and the medians and means are printed as overheads and ratios. A
// tool call that fails ends the process with code 1, so the printed figures come from replies that
// reported ok. The XDG variables are set before the code that depends on them: the state folder
// before the app is built, the data folders before the first installed_apps call.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivora::Json;

// Processor time (user and system) of this process and of its reaped children, in milliseconds: on a shared
// machine the wall time of a short call is mostly waiting for a processor, this is the work it did.
double cpu_ms() {
  auto of = [](int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  };
  // A child's time is added here only once it has been waited for, so work that leaves a child
  // unreaped would look cheaper than it is.
  return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

// Wall and processor time of `rounds` runs of `work`: the median wall time and the mean processor time.
struct Timed {
  std::vector<double> wall;
  double cpu_total = 0;
  template <class Work>
  void run(Work&& work) {
    // The processor time is read outside the wall clock's span, so the getrusage calls do not add
    // to the wall time.
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    work();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_total += cpu_ms() - cpu_start;
  }
  [[nodiscard]] double cpu() const { return wall.empty() ? 0 : cpu_total / static_cast<double>(wall.size()); }
};

// Needs at least one value. The 300 rounds of run_command give index 150, the upper of the two
// middle values; the 15 of installed_apps give index 7, the exact middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void bare_spawn() {
  // Writable arrays, because posix_spawn takes its arguments as char* and a string literal is
  // const.
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "posix_spawn of /bin/sh failed\n");
    std::exit(1);
  }
  int status = 0;
  // Besides avoiding a zombie, the wait puts the shell's whole life inside the timed span and its
  // processor time into RUSAGE_CHILDREN.
  waitpid(pid, &status, 0);
}

struct BenchApp {
  nivora::bench::ToolApp tool_app;

  void call(const Json& request) {
    auto reply = nivora::bench::execute_tool(tool_app.app(), request);
    // The ok field is looked at only when there is a reply; otherwise the error's own JSON is
    // printed.
    if (!reply || !(*reply)["ok"].get<bool>()) {
      std::fprintf(stderr, "tool call failed: %s\n", (reply ? *reply : reply.error()).dump().c_str());
      std::exit(1);
    }
  }
};

void bench_run_command(BenchApp& bench) {
  constexpr int kRounds = 300;
  Timed bare, tool, handler;
  // Untimed spawns first, so that the cost of loading the shell for the first time stays out of
  // the series.
  for (int i = 0; i < 20; ++i) bare_spawn();
  for (int i = 0; i < kRounds; ++i) {
    bare.run(bare_spawn);
    tool.run([&] {
      bench.call({{"name", "run_command"}, {"args", {{"command", "true"}}}, {"call_id", "rc" + std::to_string(i)}});
    });
    // The same command without execute_tool: the gap between this series and the tool's is what
    // the call path itself costs.
    handler.run([] {
      if (!nivora::tools::system::run_command({{"command", "true"}}, nullptr)) std::exit(1);
    });
  }
  // The overhead is a difference of medians: a tool at 5.0 ms over a bare spawn at 3.5 ms gives
  // 1.5 ms and a ratio of 1.43.
  const double b = median(bare.wall);
  const double t = median(tool.wall);
  std::printf("run_command `true` through execute_tool: %.3f ms wall (median of %d), %.3f ms processor time\n", t,
              kRounds, tool.cpu());
  std::printf("the handler alone, without execute_tool: %.3f ms wall, %.3f ms processor time\n", median(handler.wall),
              handler.cpu());
  std::printf("bare posix_spawn + waitpid of /bin/sh -c true: %.3f ms wall, %.3f ms processor time\n", b, bare.cpu());
  std::printf(
      "overhead of the tool: %.3f ms wall, %.3f ms processor time (goal under 2 ms), ratio tool / bare: %.2f\n\n",
      t - b, tool.cpu() - bare.cpu(), t / b);
}

void bench_installed_apps(BenchApp& bench, const fs::path& dir) {
  // Desktop entries are looked up in the applications folder under XDG_DATA_HOME, which is set to
  // its parent below. XDG_DATA_DIRS is set to a folder that is not created here, to keep the
  // machine's own entries out of the 2,000.
  const fs::path apps = dir / "data" / "applications";
  fs::create_directories(apps);
  for (int i = 0; i < 2000; ++i) {
    // The temporary stream closes at the end of the statement, so each file is written out before
    // it is read.
    std::ofstream(apps / ("app" + std::to_string(i) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Программа " << i << "\nName[ru]=Программа " << i
        << "\nExec=/usr/bin/app" << i << " %F\nIcon=app\nCategories=Office;\n";
  }
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  constexpr int kRounds = 15;
  Timed reference, tool;
  for (int i = 0; i < kRounds; ++i) {
    // Starts from zero in each round, so the check below proves that this round's reading found
    // content.
    std::size_t bytes = 0;
    reference.run([&] {
      for (const auto& entry : fs::directory_iterator(apps)) bytes += read_text(entry.path()).size();
    });
    if (bytes == 0) {
      std::fprintf(stderr, "the desktop entries were not written\n");
      std::exit(1);
    }
    tool.run([&] { bench.call({{"name", "installed_apps"}, {"call_id", "ia" + std::to_string(i)}}); });
  }
  const double r = median(reference.wall);
  const double t = median(tool.wall);
  std::printf(
      "installed_apps over 2,000 desktop entries through execute_tool: %.1f ms wall, %.1f ms processor time "
      "(goal under 200 ms, ratio to goal %.2f)\n",
      t, tool.cpu(), t / 200.0);
  std::printf("reading the same 2,000 files: %.1f ms wall, %.1f ms processor time, ratio tool / reading: %.2f\n", r,
              reference.cpu(), t / r);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-system-tools-bench";
  // Erased both here and at the end, so an argument must name a folder with nothing to keep.
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  BenchApp bench;
  bench_run_command(bench);
  bench_installed_apps(bench, dir);
  fs::remove_all(dir);
  return 0;
}
