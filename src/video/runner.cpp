// Running the runtime's Node.js: its environment, its output lines, the time limit and the call's
// stop (the whole process tree goes, the headless browser with it), and the render runner's answer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/video/video.hpp"
#include "tools/args.hpp"
#include "tools/cancel.hpp"
#include "tools/paths.hpp"
#include "tools/process.hpp"

namespace nivora::video {

namespace {

using namespace std::chrono_literals;
// The longest single wait for the process, and so roughly the delay with which run_node's loop
// notices a stop or the time limit.
constexpr auto kPoll = 200ms;
constexpr auto kKillBound = 2s;
constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kDropLines = 1000;

// Accepts both line endings and keeps empty lines inside the text, but a final newline adds none:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The line list as a reader that keeps at most 2000 lines, dropping the oldest 1000 at once, leaves it.
std::vector<std::string> bounded(std::vector<std::string> lines) {
  std::size_t kept_from = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With 2500 lines the 2001st pushes out the first 1000, and the other 1500 remain. The newest
    // lines survive, which matters because the runner's answer is searched from the end.
    if (++kept > kMaxLines) {
      kept_from += kDropLines;
      kept -= kDropLines;
    }
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept_from));
  return lines;
}

// A plain text search that expects no space after the colon. It only decides whether the output is
// worth handing on; runner_answer does the real parsing.
bool has_final_event(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("\"event\":\"done\"") != std::string::npos ||
           line.find("\"event\":\"error\"") != std::string::npos;
  });
}

// Builds the error text from the last 15 lines of the error output, shortened through utf8_fit
// with a limit of 3000. When nothing but white space is left, the exit code is reported instead.
std::string failure_of(const std::string& errors, int code) {
  std::vector<std::string> lines = split_lines(errors);
  if (lines.size() > 15) lines.erase(lines.begin(), lines.end() - 15);
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  std::string text(base::trim_unicode_space(joined));
  text.resize(base::utf8_fit(text, 3000).size());
  if (!text.empty()) return text;
  return "процесс завершился с кодом " + std::to_string(code);
}

// The runtime's own folder goes first, so a child process looking up node by name finds this one
// before any other on the system. Without an inherited PATH it is the only entry.
std::string search_path(const fs::path& runtime) {
  const std::string folder = tools::path_text(node_exe_path(runtime).parent_path());
  const char* inherited = std::getenv("PATH");
  return inherited == nullptr ? folder : folder + ":" + inherited;
}

}  // namespace

// Leaves a file with the same bytes untouched; one that is missing or cannot be opened for reading
// goes on to the write. The inner block closes the reading stream before that write begins.
std::expected<void, base::Failure> write_if_changed(const fs::path& path, std::string_view bytes) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string current((std::istreambuf_iterator<char>(in)), {});
      if (current == bytes) return {};
    }
  }
  if (auto written = tools::write_whole_file(path, bytes); !written) {
    return std::unexpected("Не записать " + tools::path_text(path) + ": " + written.error());
  }
  return {};
}

// Runs Node.js to its end and returns its output lines. There are three other endings: stopped,
// timed out, or failed with the error output as the reason. A non-zero exit can still return
// lines, so callers must read the final event and not take success for granted.
std::expected<std::vector<std::string>, base::Failure> run_node(const fs::path& runtime,
                                                                const std::vector<std::string>& args,
                                                                const fs::path& cwd, std::chrono::seconds time_limit,
                                                                const tools::CancelToken* cancel) {
  const fs::path node = node_exe_path(runtime);
  std::error_code ec;
  if (!fs::is_regular_file(node, ec)) return std::unexpected(std::string("Node.js для видео не установлен"));
  tools::ChildSpec spec;
  spec.argv.push_back(tools::path_text(node));
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.path_value = search_path(runtime);
  spec.extra_env = {"npm_config_update_notifier=false", "NODE_NO_WARNINGS=1"};
  if (auto browser = render_browser()) spec.extra_env.push_back("NIVORA_RENDER_BROWSER=" + tools::path_text(*browser));
  auto started = tools::ChildProcess::spawn(spec);
  if (!started) return std::unexpected("Node.js не запустился: " + started.error());
  std::unique_ptr<tools::ChildProcess> child = std::move(*started);
  const auto out = child->output();
  const auto err = child->errors();
  // A token that refuses the child is treated as a stop already under way, so the process just
  // started is ended at once.
  if (cancel != nullptr && !child->attach(*cancel)) {
    tools::ChildProcess::kill_and_reap(std::move(child), kKillBound);
    return std::unexpected(base::stopped(std::string(kStopped)));
  }
  // A steady clock, so changing the system time neither shortens nor extends the limit.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    if (tools::is_cancelled(cancel)) {
      tools::ChildProcess::kill_and_reap(std::move(child), kKillBound);
      return std::unexpected(base::stopped(std::string(kStopped)));
    }
    // Asked before the deadline, so a process that ends during the last wait counts as finished
    // rather than timed out.
    if (child->wait_exit_for(kPoll)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      tools::ChildProcess::kill_and_reap(std::move(child), kKillBound);
      return std::unexpected(
          base::timed_out("Не уложилось в " + std::to_string(time_limit.count() / 60) + " мин и остановлено"));
    }
  }
  const int code = child->wait();
  // A stop kills the attached tree itself; the run that ended that way was stopped, not failed.
  if (tools::is_cancelled(cancel)) return std::unexpected(base::stopped(std::string(kStopped)));
  std::vector<std::string> lines = bounded(split_lines(tools::decode_output(*out, 500ms)));
  const std::string errors = tools::decode_output(*err, 500ms);
  // A runner that reports its own error may also exit with a non-zero code; its lines are passed
  // on so that runner_answer can give that message instead of the raw error output.
  if (code == 0 || has_final_event(lines)) return lines;
  return std::unexpected(failure_of(errors, code));
}

// Searches from the last line back and lets the nearest JSON object with an event decide, so log
// lines printed after the answer do no harm. For done, the object without its event field is the
// result: {"event":"done","bytes":5} gives {"bytes":5}. Any other event is a failure, with its
// message when that is text.
std::expected<Json, base::Failure> runner_answer(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const Json event = Json::parse(base::trim_unicode_space(*line), nullptr, false);
    // Parsing was told not to throw, so ordinary log text arrives here as a discarded value. The
    // test for the key must come before the lookup below, since reading a missing key of a
    // constant object is undefined.
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) continue;
    if (event["event"] == "done") {
      Json answer = event;
      answer.erase("event");
      return answer;
    }
    const auto message = event.find("message");
    if (message != event.end() && message->is_string()) return std::unexpected(message->get<std::string>());
    return std::unexpected(std::string("Рендер упал без описания"));
  }
  return std::unexpected(std::string("Раннер видео не ответил"));
}

// Brings the script in the workspace up to date with the one built into the application, runs it
// and reads its answer. The workspace folder has to exist; both tools check the runtime before
// they call this.
std::expected<Json, base::Failure> run_video_runner(const fs::path& runtime, const std::vector<std::string>& args,
                                                    const fs::path& cwd, std::chrono::seconds time_limit,
                                                    const tools::CancelToken* cancel) {
  const fs::path script = runtime / "workspace" / "render.mjs";
  if (auto written = write_if_changed(script, assets::render_mjs()); !written)
    return std::unexpected(std::move(written.error()));
  // Node.js takes the script path first, and what follows it reaches the script as its own
  // arguments.
  std::vector<std::string> full{tools::path_text(script)};
  full.insert(full.end(), args.begin(), args.end());
  auto lines = run_node(runtime, full, cwd, time_limit, cancel);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return runner_answer(*lines);
}

}  // namespace nivora::video
