// Tool runtime benchmark: the file-change preview against GNU diff, backup by rename at two sizes, and
// execute_tool calls per second for a trivial tool. Prints ratios measured in the same run.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "src/core/app.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/backup.hpp"
#include "tools/preview.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivora::Json;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Best of several runs, to keep scheduler noise out of the ratio.
template <class F>
double best_of(int runs, F&& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void bench_preview(const fs::path& dir) {
  std::mt19937 rng(42);
  std::string old_text, new_text;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "строка " + std::to_string(i) + " со значением " + std::to_string(rng() % 100000) + "\n";
    old_text += line;
    new_text += (i % 100 == 37) ? "изменено " + line : line;  // 1% of the lines changed
  }
  const fs::path file = dir / "preview.txt";
  write_text(file, old_text);
  auto id = nivora::tools::insure_file(file, "write_file");
  if (!id || !*id) {
    std::cerr << "insure failed\n";
    std::exit(1);
  }
  write_text(file, new_text);
  write_text(dir / "old.txt", old_text);
  const Json args = {{"path", file.string()}, {"backup_id", **id}};
  Json reply;
  const double ours = best_of(5, [&] { reply = *nivora::tools::backup_preview(args); });
  const std::string command = "diff " + (dir / "old.txt").string() + " " + file.string() + " > /dev/null";
  const double gnu = best_of(5, [&] { (void)std::system(command.c_str()); });
  std::printf("file_change_preview, 2 x 20000 lines, 1%% changed: %.2f ms (added %d, removed %d)\n", ours * 1000,
              reply["added"].get<int>(), reply["removed"].get<int>());
  std::printf("GNU diff on the same pair:                        %.2f ms\n", gnu * 1000);
  std::printf("ratio preview / diff: %.2f (goal: at most 2)\n\n", ours / gnu);
}

void bench_backup_rename(const fs::path& dir) {
  auto time_insure = [&](std::uintmax_t size) {
    const fs::path file = dir / ("big-" + std::to_string(size));
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      { std::ofstream(file, std::ios::binary | std::ios::trunc); }
      fs::resize_file(file, size);  // sparse: the content does not matter to a rename
      const auto start = Clock::now();
      auto id = nivora::tools::insure_file(file, "write_file");
      best = std::min(best, seconds_since(start));
      if (!id || !*id) std::exit(1);
    }
    return best;
  };
  const double small = time_insure(1u << 20);
  const double large = time_insure(1ull << 30);
  std::printf("backup of a 1 MiB file: %.3f ms\n", small * 1000);
  std::printf("backup of a 1 GiB file: %.3f ms\n", large * 1000);
  std::printf("ratio 1 GiB / 1 MiB: %.2f (a rename: does not grow with the size)\n\n", large / small);
}

void bench_execute_tool() {
  const fs::path source = std::getenv("NIVORA_SOURCE_DIR") ? std::getenv("NIVORA_SOURCE_DIR") : NIVORA_SOURCE_DIR_DEFAULT;
  const std::string app_json = read_text(source / "config/app.json");
  const std::string commands_json = read_text(source / "config/commands.json");
  const std::string caps_json = read_text(source / "config/capabilities.json");
  nivora::EmbeddedBundle bundle{{}, {}, app_json, commands_json, caps_json};
  auto context = nivora::generate_app_context(bundle);
  nivora::platform::FakeShell shell;
  (void)shell.build(*context, {}, {});
  nivora::App app(std::move(*context), shell, nivora::LaunchFacts{});
  nivora::register_tool_runtime(app);
  const int calls = 5000;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    Json request = {{"name", "calc"}, {"args", {{"expression", "1+1"}}}, {"call_id", "c" + std::to_string(i)}};
    auto reply = nivora::execute_tool_call(app, request);
    if (!reply || !(*reply)["ok"].get<bool>()) std::exit(1);
  }
  const double elapsed = seconds_since(start);
  std::printf("execute_tool with calc (trace, registry, guard-free gate, dispatch, reply): %.0f calls/s\n",
              calls / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nivora-tool-runtime-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  bench_preview(dir);
  bench_backup_rename(dir);
  bench_execute_tool();
  fs::remove_all(dir);
  return 0;
}
