// The worker browser: a Node.js program of ours (scripts/browser-worker.mjs beside the executable)
// driving Chromium through playwright-core, spoken to one JSON line per request and per reply; the
// setting that sends the browser tools to it, and the commands that read and change that setting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "src/core/command_table.hpp"

namespace nivora {
class App;
}

namespace nivora::browser {

enum class BrowserMode { isolated, persistent, builtin };

[[nodiscard]] std::string_view browser_mode_name(BrowserMode mode);

struct BrowserSettings {
  BrowserMode mode = BrowserMode::builtin;
  std::optional<std::string> cdp_url;
};

// The page's settings object: `mode` one of the three names (builtin when absent), `cdp_url` a string
// or null; other keys are ignored; a wrong type, an unknown mode or a key given twice is refused.
[[nodiscard]] std::expected<BrowserSettings, std::string> read_browser_settings(const Json& value);

// One running worker: its process (leader of its own process group), the write end of its standard
// input and the lines its reader thread takes from its standard output.
class BrowserWorker {
 public:
  ~BrowserWorker();
  BrowserWorker(const BrowserWorker&) = delete;
  BrowserWorker& operator=(const BrowserWorker&) = delete;

  struct Line {
    std::optional<std::string> text;   // a line without its end
    std::optional<std::string> error;  // a read error
  };
  enum class Wait { line, ended, timed_out };

  // Starts `program` with `arguments`; stdin and stdout are pipes, stderr is the application's.
  static std::expected<std::unique_ptr<BrowserWorker>, std::string> start(const std::string& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          const std::filesystem::path& cwd,
                                                                          const std::vector<std::string>& environment);
  // Writes one line (a line feed is added).
  std::expected<void, std::string> write_line(const std::string& line);
  // The next line the reader has queued, waiting at most `limit`.
  Wait next_line(std::chrono::milliseconds limit, Line& line);
  // Whether the process has ended (reaps it when it has).
  bool exited();
  // Kills the process, its group and every descendant, and reaps it.
  void kill();
  [[nodiscard]] int pid() const { return pid_; }

  bool broken = false;

 private:
  BrowserWorker() = default;
  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Line> lines;
    bool ended = false;
  };

  int pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
};

// Where the worker comes from and how long its conversation may take; tests shorten the waits and
// point at a worker of their own.
struct WorkerSetup {
  std::string program = "node";
  std::filesystem::path script;  // scripts/browser-worker.mjs beside the executable when empty
  std::chrono::milliseconds reply_limit{120'000};
  std::chrono::milliseconds close_wait{3'000};
};

class BrowserState {
 public:
  explicit BrowserState(WorkerSetup setup = {});
  ~BrowserState();

  [[nodiscard]] BrowserMode mode();
  [[nodiscard]] BrowserSettings settings();
  // `browser_set_settings`: new settings, a new generation; a worker waiting in the slot is closed on a
  // thread of its own.
  void apply(BrowserSettings settings);
  // `browser_status`: {cdp_url, mode, profile_dir, running}.
  [[nodiscard]] Json status();
  // One worker call (calls run one at a time); `action` is the full tool name.
  std::expected<Json, base::Failure> call(const std::string& action, const Json& args);
  // Closes the worker in the slot, if any (the task ended, the application exits).
  void close_idle_worker();

 private:
  std::expected<std::unique_ptr<BrowserWorker>, std::string> start_worker(const BrowserSettings& settings);
  void close_worker(std::unique_ptr<BrowserWorker> worker);

  WorkerSetup setup_;
  std::mutex settings_mutex_;
  BrowserSettings settings_;
  std::mutex worker_mutex_;
  std::unique_ptr<BrowserWorker> worker_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex call_mutex_;
};

// Closes a worker: the close request, at most `wait` for it to end, then the kill of its whole group.
void close_playwright_worker(std::unique_ptr<BrowserWorker> worker, std::chrono::milliseconds wait);

// Registers BrowserState and the commands browser_status and browser_set_settings; the worker is
// closed when the last live task has finished and when the application exits.
std::shared_ptr<BrowserState> register_browser_worker(App& app);

}  // namespace nivora::browser
