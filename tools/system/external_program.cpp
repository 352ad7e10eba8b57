/*
 * Starts a child process and watches it from a polling loop until it ends or has to be killed.
 * Each turn of the loop checks the cancel token, then the child's exit, then the deadline, then
 * the caller's keep_going, and sleeps until the next look. An exit of any code is returned as a
 * run, so callers must judge exit_code themselves; a Failure means the program did not start or
 * was stopped. output_tail then shortens what such a run printed for use in a message.
 */
#include "tools/system/external_program.hpp"

#include <filesystem>

#include "base/utf8.hpp"
#include "tools/cancel.hpp"
#include "tools/path_env.hpp"
#include "tools/paths.hpp"
#include "tools/process.hpp"
#include "tools/system/run_command.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace {

using namespace std::chrono_literals;
constexpr auto kReaderGrace = 500ms;
constexpr auto kKillBound = 2s;

}  // namespace

std::expected<ExternalProgramRun, base::Failure> run_external_program(
    const std::string& program, const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
    const CancelToken* cancel, const std::function<bool()>& keep_going, const ExternalProgramOptions& options) {
  const std::string name = path_text(std::filesystem::path(program).filename());
  ChildSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.path_value = path_value_for_children(system_path_sources());
  spec.extra_env = options.extra_env;
  auto started = ChildProcess::spawn(spec);
  if (!started) return std::unexpected(base::not_started(name + " не запускается: " + started.error()));
  std::unique_ptr<ChildProcess> child = std::move(*started);
  const auto out = child->output();
  const auto err = child->errors();
  // The child is already running here, so a refused attach has to kill and reap it before
  // returning; it is reported as a stop by the user.
  if (cancel != nullptr && !child->attach(*cancel)) {
    ChildProcess::kill_and_reap(std::move(child), kKillBound);
    return std::unexpected(base::stopped(std::string(kStoppedByUser)));
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  auto last_call = start;
  for (;;) {
    if (is_cancelled(cancel)) {
      ChildProcess::kill_and_reap(std::move(child), kKillBound);
      return std::unexpected(base::stopped(std::string(kStoppedByUser)));
    }
    // Checked before the deadline, so a child that has ended by the time the limit passes still
    // yields its result instead of a time-out.
    if (child->wait_exit_for(std::chrono::milliseconds(0))) {
      const int code = child->wait();
      ExternalProgramRun run;
      run.stdout_text = decode_output(*out, kReaderGrace);
      run.stderr_text = decode_output(*err, kReaderGrace);
      run.exit_code = code;
      return run;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ChildProcess::kill_and_reap(std::move(child), kKillBound);
      return std::unexpected(base::timed_out(
          name + " не уложился в " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
          " с и был остановлен"));
    }
    // last_call begins at start, so the first question comes about a second into the run. An empty
    // keep_going counts as a yes.
    if (now - last_call >= 1s) {
      last_call = now;
      if (keep_going && !keep_going()) {
        ChildProcess::kill_and_reap(std::move(child), kKillBound);
        return std::unexpected(name + " остановлен: ждать дальше бессмысленно");
      }
    }
    // The sleep never runs past the deadline by more than the rounding. Rounding up matters: with
    // 0.4 ms left, truncation would give a zero wait and a busy loop.
    const auto wait = std::min<std::chrono::steady_clock::duration>(options.poll, deadline - now);
    (void)child->wait_exit_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }
}

std::string output_tail(const ExternalProgramRun& run, std::size_t max_chars) {
  std::string chosen = trim(run.stderr_text);
  if (chosen.empty()) chosen = trim(run.stdout_text);
  const std::size_t count = base::utf8_count(chosen);
  if (count <= max_chars) return chosen;
  // The cut is counted in characters and then turned into a byte offset, so it does not split a
  // UTF-8 sequence. With 500 characters and a limit of 400, the first 100 go and "…" comes on top
  // of the 400.
  return "…" + chosen.substr(base::utf8_offset(chosen, count - max_chars));
}

}  // namespace nivora::tools::system
