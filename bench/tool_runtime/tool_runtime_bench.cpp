// Tool runtime benchmark: the file-change preview against GNU diff, backup by rename at two sizes, and
// the execute_tool round trip of a trivial tool through the bridge (the page's call until the reply
// text it receives), against the form it had before: a command thread waiting on a second thread that
// runs the router, the reply copied from an ordered object into the bridge's. Prints ratios measured in
// the same run.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <condition_variable>
#include <future>
#include <mutex>

#include "src/core/runtime.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/backup.hpp"
#include "tools/preview.hpp"
#include "tools/trace.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nivora::Json;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// A command layer over the real command table, with its own pools.
struct Layer {
  nivora::Runtime runtime;
  std::unique_ptr<nivora::CommandLayer> commands;

  Layer() {
    const fs::path source =
        std::getenv("NIVORA_SOURCE_DIR") ? std::getenv("NIVORA_SOURCE_DIR") : NIVORA_SOURCE_DIR_DEFAULT;
    auto table = nivora::CommandTable::from_json(Json::parse(read_text(source / "config/commands.json")));
    if (!table) std::exit(1);
    commands = std::make_unique<nivora::CommandLayer>(std::make_shared<const nivora::CommandTable>(std::move(*table)),
                                                      runtime);
  }

  // The page's call until the reply text the bridge sends.
  std::string call(Json request) {
    std::promise<std::string> done;
    auto answered = done.get_future();
    commands->invoke("execute_tool", Json{{"request", std::move(request)}}, nivora::CommandContext{"main"},
                     [&done](nivora::CommandReply reply) { done.set_value(nivora::reply_envelope(reply)); });
    return answered.get();
  }
};

// execute_tool as it was: the command's blocking thread registered the call, started the router on a
// second blocking thread and waited for it (or for the stop), and the reply went from an ordered
// object into the bridge's type by a copy.
void register_two_thread_reference(Layer& layer, const nivora::ToolCallEnvironment& environment) {
  layer.commands->set_body(
      "execute_tool",
      [&layer, environment](const nivora::CommandArgs& args, const nivora::CommandContext&) -> nivora::CommandReply {
        auto request = nivora::parse_tool_request(args.json("request"));
        if (!request) return nivora::command_error(request.error());
        nivora::SharedCancelToken token;
        if (request->call_id) {
          token = std::make_shared<nivora::tools::CancelToken>(
              nivora::tools::cancel_register(environment.cancels, *request->call_id));
        }
        const std::string label = nivora::tool_call_label(*request);
        auto trace = nivora::tools::trace_call_begin("ipc " + label);
        struct Outcome {
          std::mutex mutex;
          std::condition_variable cv;
          bool done = false;
          nivora::tools::ToolReply reply;
        };
        auto outcome = std::make_shared<Outcome>();
        layer.runtime.spawn_blocking([environment, outcome, label, request = std::move(*request), token]() mutable {
          auto reply = nivora::run_tool_call(environment, label, std::move(request), token);
          {
            std::lock_guard lock(outcome->mutex);
            outcome->reply = std::move(reply);
            outcome->done = true;
          }
          outcome->cv.notify_all();
          if (token) token->wakeup()->notify();
        });
        nivora::tools::ToolReply reply;
        for (;;) {
          if (token && nivora::tools::is_cancelled(*token)) break;
          {
            std::unique_lock lock(outcome->mutex);
            if (outcome->done) {
              reply = outcome->reply;
              break;
            }
            if (!token) {
              outcome->cv.wait(lock, [&] { return outcome->done; });
              reply = outcome->reply;
              break;
            }
          }
          token->wakeup()->wait();
        }
        token.reset();
        nivora::tools::trace_call_end(trace);
        const nlohmann::ordered_json ordered(reply.to_json());
        return Json(ordered);
      });
}

void bench_execute_tool() {
  const nivora::ToolCallEnvironment environment{nivora::tools::CancelState(), nivora::core_tool_registry(), nullptr};
  Layer ours_layer;
  nivora::register_execute_tool(*ours_layer.commands, environment);
  Layer reference_layer;
  register_two_thread_reference(reference_layer, environment);
  const int calls = 5000;
  auto per_call = [&](Layer& layer) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) {
        Json request = {{"name", "calc"}, {"args", {{"expression", "1+1"}}}, {"call_id", "c" + std::to_string(i)}};
        if (layer.call(std::move(request)).find(R"("ok":true)") == std::string::npos) std::exit(1);
      }
      best = std::min(best, seconds_since(start) / calls);
    }
    return best;
  };
  const double reference = per_call(reference_layer);
  const double ours = per_call(ours_layer);
  std::printf("execute_tool round trip with calc through the bridge: %.1f us per call\n", ours * 1e6);
  std::printf("the same as it was (a waiting command thread, the router on a second one): %.1f us per call\n",
              reference * 1e6);
  std::printf("ratio ours / before: %.2f (goal: no slower, <= 1.05)\n", ours / reference);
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
