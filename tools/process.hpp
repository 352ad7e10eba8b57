// Console child processes: start in an own process group, capture output, wait, and kill the tree.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nivora::tools {

class CancelToken;

// Ends the process group led by `pid` (every child we start leads its own group), so the process
// and every descendant that stayed in the group die. Reports nothing; a group that is gone is fine.
// Never call it for a child that has been reaped: its number may belong to someone else by then.
void kill_process_tree(std::uint32_t pid);

// What one reader thread and the waiting caller share for one output pipe.
struct PipeCapture {
  std::mutex mutex;
  std::string bytes;               // appended by the reader only
  std::atomic<bool> done{true};    // the pipe ended or a read failed (true when there is no pipe)
};

// The reader thread's body: reads 8 KiB chunks into `capture` until the pipe ends, then closes `fd`.
void capture_pipe(int fd, const std::shared_ptr<PipeCapture>& capture);

// Waits at most `grace` for the reader to finish, then decodes what arrived: UTF-8 unchanged, else
// the console code page (cp866), else UTF-8 with replacement characters.
[[nodiscard]] std::string decode_oem_output(PipeCapture& capture, std::chrono::milliseconds grace);

// The console code page fallback alone: bytes that are not UTF-8, read as cp866.
[[nodiscard]] std::string decode_console_bytes(std::string_view bytes);

struct ChildSpec {
  std::vector<std::string> argv;                // argv[0] is looked up through the search path
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> path_value;        // the child's PATH; inherited when absent
  bool capture_output = true;                   // else stdout and stderr go to /dev/null
};

// A started child, leader of its own process group. The object may be used from two threads: one
// waits and reaps, another kills; the kill is skipped once the child is reaped.
class ChildProcess {
 public:
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ChildSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Attaches the child to a call so that a stop kills its tree. False when the call is already
  // stopped: the child has then been killed here and the caller reports the stop. The token must
  // outlive this object.
  [[nodiscard]] bool attach(const CancelToken& token);

  // Waits for the child to end without reaping it; true when it ended within `timeout`.
  [[nodiscard]] bool wait_exit_for(std::chrono::milliseconds timeout);
  // Waits for the end, detaches from the call, reaps; the exit code (128 + signal when killed).
  int wait();
  // Kills the group unless the child is already reaped.
  void kill_tree();

  [[nodiscard]] const std::shared_ptr<PipeCapture>& output() const { return stdout_; }
  [[nodiscard]] const std::shared_ptr<PipeCapture>& errors() const { return stderr_; }

 private:
  ChildProcess() = default;

  int pid_ = -1;
  int pidfd_ = -1;
  std::mutex mutex_;  // guards reaping against killing
  bool reaped_ = false;
  int exit_code_ = -1;
  const CancelToken* token_ = nullptr;
  std::shared_ptr<PipeCapture> stdout_ = std::make_shared<PipeCapture>();
  std::shared_ptr<PipeCapture> stderr_ = std::make_shared<PipeCapture>();
};

}  // namespace nivora::tools
