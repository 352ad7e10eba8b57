// Console child processes: start in an own process group, capture output, wait, and kill the tree.
#pragma once

#include <poll.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Spawn attributes of a child that leads its own process group (so a stop kills the group), with an
// empty signal mask and SIGPIPE back at its default. The caller destroys them.
void init_group_leader_attributes(posix_spawnattr_t& attr);

// Ends the process `pid` (every child we start leads its own process group) with every descendant:
// the process is stopped first so it starts nothing new, the processes below it (by their parents,
// whatever their group or session) are killed until a look finds no new one, then its group and
// itself. A child that collects orphans (`ChildSpec::collect_orphans`) keeps the processes that left
// with setsid or a double fork below it, so they die too. Reports nothing; a process that is gone is
// fine. Never call it for a child that has been reaped: its number may belong to someone else by then.
void kill_process_tree(std::uint32_t pid);

// What one reader thread and the waiting caller share for one output pipe. The reader keeps
// draining the pipe for as long as it is open, but memory is bounded: the first `kHeadLimit` bytes
// are kept, then only the last `kTailLimit`; what falls between is counted in `dropped`.
struct PipeCapture {
  static constexpr std::size_t kHeadLimit = 1024 * 1024;
  static constexpr std::size_t kTailLimit = 64 * 1024;

  std::mutex mutex;
  std::condition_variable finished;  // notified once `done` is set
  std::string bytes;                 // the head; appended by the reader only
  std::string tail;                  // the last bytes once the head is full (a sliding window)
  std::uint64_t dropped = 0;         // bytes between the head and the tail that were not kept
  std::atomic<bool> done{true};      // the pipe ended or a read failed (true when there is no pipe)

  // Adds a chunk under the limits (the caller holds `mutex`).
  void append(std::string_view chunk);
};

// The reader thread's body: reads 8 KiB chunks into `capture` until the pipe ends, then closes `fd`.
void capture_pipe(int fd, const std::shared_ptr<PipeCapture>& capture);

// Waits at most `grace` for the reader to finish, then decodes what arrived as UTF-8, each byte that
// starts no well-formed sequence replaced by U+FFFD. When bytes were dropped between the head and the
// tail, a marker line naming their count stands between the two.
[[nodiscard]] std::string decode_output(PipeCapture& capture, std::chrono::milliseconds grace);

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up through the search path
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> path_value;  // the child's PATH; inherited when absent
  bool capture_output = true;             // else stdout and stderr go to /dev/null
  std::vector<std::string> extra_env;     // "NAME=value" entries set besides the inherited ones
  // The child becomes a subreaper: an orphan of its tree (a process started with setsid or through a
  // double fork whose parent has ended) is handed to it instead of to init, so a kill of the tree still
  // finds it. argv[0] is then a path (no search); the subreaper mark passes to what the child execs.
  bool collect_orphans = false;
  // With collect_orphans: the child's descriptor 3 is a pipe on which it writes the exit status of its
  // command (a decimal line) and then closes, and its standard input is a pipe held here, so the child
  // can stay after its command, keeping what the command left running in the background below it, until
  // `release` or a kill of the tree.
  bool hold_after_status = false;
};

// A started child, leader of its own process group. The object may be used from two threads: one
// waits and reaps, another kills; the kill is skipped once the child is reaped.
class ChildProcess {
 public:
  // Who reads the output pipes: a reader thread per pipe, started with the child, or the caller,
  // through `wait_exit_reading` and `finish_reading` (no threads for a short command).
  enum class OutputReading { threads, caller };

  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const ChildSpec& spec, OutputReading reading = OutputReading::threads);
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
  // For a child whose output the caller reads: waits for the child to end, without reaping it, while
  // reading whatever arrives on both pipes; true when it ended within `timeout`.
  [[nodiscard]] bool wait_exit_reading(std::chrono::milliseconds timeout);
  // Reads on until both pipes end or `grace` passes. A pipe still open then (a grandchild holds it)
  // goes on being drained by a background thread, as with reader threads; what arrived so far stays.
  void finish_reading(std::chrono::milliseconds grace);
  // Waits for the end, detaches from the call, reaps; the exit code (128 + signal when killed).
  int wait();
  // Kills the group unless the child is already reaped.
  void kill_tree();
  // Forgets the call the child was attached to (the pid may not be killed through it any more).
  void detach_call();

  // For a child started with hold_after_status, once `wait_exit_reading` returned true: the status its
  // command ended with, or nothing when the child ended (was killed) without reporting one.
  [[nodiscard]] std::optional<int> command_status() const;
  // Lets a held child end (it had reported its command's status); `wait` then reaps it.
  void release();
  // Whether any process still runs below the child (not counting zombies).
  [[nodiscard]] bool has_living_descendants() const;

  // Kills the group and reaps the child when it ends within `bound`; a child that does not die in
  // time (stuck in the kernel) is handed to a reaper thread, so the caller never waits longer.
  static void kill_and_reap(std::unique_ptr<ChildProcess> child, std::chrono::milliseconds bound);
  // Reaps the child on a background thread once it ends by itself, without killing it.
  static void reap_in_background(std::unique_ptr<ChildProcess> child);

  [[nodiscard]] const std::shared_ptr<PipeCapture>& output() const { return stdout_; }
  [[nodiscard]] const std::shared_ptr<PipeCapture>& errors() const { return stderr_; }

 private:
  ChildProcess() = default;
  // Reads once from each pipe that poll marked ready; a pipe that ended is closed.
  void read_ready_pipes(const pollfd* polled, std::size_t count);
  // Reads from the status pipe; true when it ended (closed here).
  bool read_status();
  // Hands the pipes still open to background reader threads.
  void hand_pipes_to_threads();

  int pid_ = -1;
  int pidfd_ = -1;
  std::mutex mutex_;  // guards reaping against killing
  bool reaped_ = false;
  int exit_code_ = -1;
  const CancelToken* token_ = nullptr;
  int out_fd_ = -1;  // the pipes' read ends while the caller reads them
  int err_fd_ = -1;
  int status_fd_ = -1;  // hold_after_status: the status pipe's read end until it ends
  int hold_fd_ = -1;    // hold_after_status: the child's standard input, open while it is held
  std::string status_text_;
  bool status_ended_ = false;
  std::shared_ptr<PipeCapture> stdout_ = std::make_shared<PipeCapture>();
  std::shared_ptr<PipeCapture> stderr_ = std::make_shared<PipeCapture>();
};

}  // namespace nivora::tools
