// Child processes on Linux: posix_spawn into an own process group, a pidfd to wait without reaping.
#include "tools/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "tools/cancel.hpp"

extern char** environ;

namespace nivora::tools {

namespace {

// What a process's /proc/<pid>/stat says of its place in the tree.
struct ProcessStat {
  pid_t parent = 0;
  char state = 0;
  unsigned long long start = 0;  // start time in clock ticks since boot: a reused pid has another
};

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // "pid (name) state ppid ..."; the name may hold spaces and parentheses, so read after the last ')'.
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr) return std::nullopt;
  ProcessStat stat;
  int parent = 0;
  // Fields after the name: state, ppid, then 17 more up to the start time (the 22nd field).
  if (std::sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &stat.state, &parent, &stat.start) != 3) {
    return std::nullopt;
  }
  stat.parent = parent;
  return stat;
}

using ProcessId = std::pair<pid_t, unsigned long long>;  // pid and start time

// The living processes below `root` in a snapshot of /proc (children, their children, ...). Zombies
// are left out: they cannot start anything, and their children have already gone to a new parent.
std::vector<ProcessId> living_descendants(pid_t root) {
  std::vector<std::pair<pid_t, ProcessId>> by_parent;  // (parent, process)
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      const auto stat = read_process_stat(static_cast<pid_t>(pid));
      if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
      by_parent.push_back({stat->parent, {static_cast<pid_t>(pid), stat->start}});
    }
    ::closedir(proc);
  }
  std::vector<ProcessId> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [of, process] : by_parent) {
      if (of != parent) continue;
      found.push_back(process);
      parents.push_back(process.first);
    }
  }
  return found;
}

// SIGKILL to the process seen in the snapshot, through a pidfd when the kernel has them, so a number
// that passed to a new process in between is left alone.
void kill_seen_process(const ProcessId& process) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.first, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS) ::kill(process.first, SIGKILL);
    return;
  }
  const auto now = read_process_stat(process.first);
  if (now && now->start == process.second) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

// Bounds the looks for new descendants (each look kills what it finds, and a killed process starts
// nothing more, so a tree is usually done in two or three).
constexpr int kTreeKillRounds = 64;

}  // namespace

void init_group_leader_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);  // own process group: a stop kills the group
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;  // 0 or -1 would hit our own group or everyone
  const auto leader = static_cast<pid_t>(pid);
  // Stopped, the leader starts nothing new; alive, a leader that collects orphans takes in the
  // children of the descendants killed below, so the next look still finds them.
  ::kill(leader, SIGSTOP);
  std::vector<ProcessId> killed;
  for (int round = 0; round < kTreeKillRounds; ++round) {
    bool fresh = false;
    for (const auto& process : living_descendants(leader)) {
      if (std::find(killed.begin(), killed.end(), process) != killed.end()) continue;  // still dying
      kill_seen_process(process);
      killed.push_back(process);
      fresh = true;
    }
    if (!fresh) break;
  }
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
}

void PipeCapture::append(std::string_view chunk) {
  if (bytes.size() < kHeadLimit) {
    const std::size_t take = std::min(chunk.size(), kHeadLimit - bytes.size());
    bytes.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty()) return;
  tail.append(chunk);
  if (tail.size() > kTailLimit) {
    const std::size_t excess = tail.size() - kTailLimit;
    dropped += excess;
    tail.erase(0, excess);
  }
}

void capture_pipe(int fd, const std::shared_ptr<PipeCapture>& capture) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(capture->mutex);
    capture->append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  {
    std::lock_guard lock(capture->mutex);
    capture->done.store(true);
  }
  capture->finished.notify_all();
}

namespace {

// Output bytes are UTF-8 here (no console code page exists on Linux): well-formed text stays as it
// is, and only a byte that starts no well-formed sequence becomes U+FFFD, so a stray byte or a line
// in a legacy code page spoils nothing around it and is never read as other letters.
std::string decode_bytes(const std::string& bytes) {
  if (base::is_valid_utf8(bytes)) return bytes;
  return base::lossy_utf8(bytes);
}

// The length of `text` without an unfinished UTF-8 sequence at its end (a cut in mid-character).
std::size_t without_cut_sequence_at_end(std::string_view text) {
  std::size_t back = 0;
  while (back < 3 && back < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back < text.size()) {
    const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) return text.size() - 1 - back;
  }
  return text.size();
}

// The number of continuation bytes at the start of `text` (the rest of a character cut in two).
std::size_t cut_sequence_at_start(std::string_view text) {
  std::size_t n = 0;
  while (n < 3 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::string decode_output(PipeCapture& capture, std::chrono::milliseconds grace) {
  std::string head;
  std::string tail;
  std::uint64_t dropped = 0;
  {
    std::unique_lock lock(capture.mutex);
    capture.finished.wait_for(lock, grace, [&] { return capture.done.load(); });
    head = capture.bytes;
    tail = capture.tail;
    dropped = capture.dropped;
  }
  if (tail.empty()) return decode_bytes(head);
  // A bounded capture: the head and the tail are decoded on their own, each without the halves of
  // a character that the bounds cut, with the count of what is missing between them.
  const std::size_t head_keep = without_cut_sequence_at_end(head);
  const std::size_t tail_skip = cut_sequence_at_start(tail);
  dropped += (head.size() - head_keep) + tail_skip;
  head.resize(head_keep);
  tail.erase(0, tail_skip);
  std::string text = decode_bytes(head);
  if (dropped > 0) text += "\n…[пропущено байт: " + std::to_string(dropped) + "]…\n";
  text += decode_bytes(tail);
  return text;
}

namespace {

// What the child of `spawn_orphan_collector` needs; prepared by the parent, read in the child.
struct OrphanCollectorStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out_fd;  // -1: /dev/null
  int err_fd;
  const char* cwd;     // nullptr: the parent's
  int hold_fd = -1;    // the standard input when not -1 (else /dev/null)
  int status_fd = -1;  // becomes descriptor 3 when not -1
  int error = 0;       // set by the child when it cannot exec
};

// The child's side, on a stack of its own in the parent's memory while the parent waits (as
// posix_spawn does): only system calls, then exec. Every signal is blocked on entry.
int orphan_collector_child(void* raw) {
  auto* start = static_cast<OrphanCollectorStart*>(raw);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    // The parent's handlers do not exist after exec; SIGPIPE goes back to its default as with posix_spawn.
    if (sig == SIGPIPE || (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL)) {
      struct sigaction fresh {};
      fresh.sa_handler = SIG_DFL;
      ::sigaction(sig, &fresh, nullptr);
    }
  }
  const auto fail = [&] {
    start->error = errno;
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail();
  const int null_in = start->hold_fd >= 0 ? start->hold_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0 || ::dup2(null_in, 0) < 0) fail();
  const int null_out = start->out_fd < 0 || start->err_fd < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (::dup2(start->out_fd < 0 ? null_out : start->out_fd, 1) < 0) fail();
  if (::dup2(start->err_fd < 0 ? null_out : start->err_fd, 2) < 0) fail();
  if (start->status_fd == 3) {
    if (::fcntl(3, F_SETFD, 0) != 0) fail();  // dup2 onto itself would leave it close-on-exec
  } else if (start->status_fd >= 0 && ::dup2(start->status_fd, 3) < 0) {
    fail();
  }
  // Only the descriptors named above pass on: nothing else this process has open (connections to the
  // backend, the test channel, other children's pipes) may reach a command, whether marked
  // close-on-exec or not. This child has a table of its own (no CLONE_FILES).
  ::syscall(SYS_close_range, start->status_fd >= 0 ? 4U : 3U, ~0U, 0U);
  if (start->cwd != nullptr && ::chdir(start->cwd) != 0) fail();
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8);
  ::execve(start->program, start->argv, start->envp);
  fail();
  return 127;
}

// Starts a child that collects the orphans of its tree (a subreaper), leader of its own process group,
// with the standard streams of `start`. posix_spawn cannot mark a child so; this does what it does
// otherwise: the child shares this process's memory until its exec (no copy of the page tables) and
// runs on a stack of its own. Returns 0 or the error number.
int spawn_orphan_collector(OrphanCollectorStart start, pid_t& pid) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  const int saved_errno = errno;
  // Every signal blocked (the library's own ones too), so no handler of this process runs in the child.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &previous, NSIG / 8);
  pid = ::clone(orphan_collector_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, NSIG / 8);
  ::munmap(stack, kStack);
  errno = saved_errno;  // the child ran on this thread's errno
  if (pid < 0) return clone_error;
  if (start.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return start.error;
  }
  return 0;
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const ChildSpec& spec,
                                                                              OutputReading reading) {
  if (spec.argv.empty()) return std::unexpected(std::string("Пустая команда"));
  std::unique_ptr<ChildProcess> child(new ChildProcess());

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  int hold_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], status_pipe[0], status_pipe[1], hold_pipe[0],
                   hold_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (spec.capture_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const std::string text = std::strerror(errno);
    close_all();
    return std::unexpected(text);
  }
  const bool holds = spec.collect_orphans && spec.hold_after_status;
  if (holds && (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0)) {
    const std::string text = std::strerror(errno);
    close_all();
    return std::unexpected(text);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  // The child gets its standard streams and nothing else this process holds open, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  init_group_leader_attributes(attr);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (spec.path_value && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env_store.emplace_back(*e);
  }
  if (spec.path_value) env_store.push_back("PATH=" + *spec.path_value);
  for (const auto& entry : spec.extra_env) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_store, [&](const std::string& e) { return e.starts_with(name); });
    env_store.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (spec.collect_orphans) {
    const OrphanCollectorStart start{argv[0],
                                     argv.data(),
                                     envp.data(),
                                     spec.capture_output ? out_pipe[1] : -1,
                                     spec.capture_output ? err_pipe[1] : -1,
                                     spec.cwd ? spec.cwd->c_str() : nullptr,
                                     hold_pipe[0],
                                     status_pipe[1]};
    rc = spawn_orphan_collector(start, pid);
  } else {
    // posix_spawnp looks argv[0] up in the parent's PATH; a PATH for the child only changes its own lookups.
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string(std::strerror(rc)));
  }
  child->pid_ = pid;
  // A pidfd lets us wait for the exit with poll() and without reaping; -1 on kernels without it.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  if (holds) {
    ::close(status_pipe[1]);
    ::close(hold_pipe[0]);
    child->status_fd_ = status_pipe[0];
    child->hold_fd_ = hold_pipe[1];
  }
  if (spec.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    child->stdout_->done.store(false);
    child->stderr_->done.store(false);
    child->out_fd_ = out_pipe[0];
    child->err_fd_ = err_pipe[0];
    if (reading == OutputReading::threads) child->hand_pipes_to_threads();
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill_tree();
    (void)wait();
  }
  hand_pipes_to_threads();
  for (int fd : {pidfd_, status_fd_, hold_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

// The end of a pipe read by the caller: closed, and the capture marked finished.
void end_capture(int& fd, PipeCapture& capture) {
  ::close(fd);
  fd = -1;
  {
    std::lock_guard lock(capture.mutex);
    capture.done.store(true);
  }
  capture.finished.notify_all();
}

int poll_timeout_ms(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
}

}  // namespace

void ChildProcess::hand_pipes_to_threads() {
  for (auto [fd, capture] : {std::pair{&out_fd_, stdout_}, std::pair{&err_fd_, stderr_}}) {
    if (*fd < 0) continue;
    try {
      std::thread([pipe = *fd, cap = capture] { capture_pipe(pipe, cap); }).detach();
      *fd = -1;
    } catch (const std::system_error&) {
      end_capture(*fd, *capture);  // no thread to spare: the pipe is closed, what arrived stays
    }
  }
}

bool ChildProcess::read_status() {
  char chunk[64];
  ssize_t n;
  do {
    n = ::read(status_fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    if (status_text_.size() < 32) status_text_.append(chunk, static_cast<std::size_t>(n));
    return false;
  }
  ::close(status_fd_);
  status_fd_ = -1;
  status_ended_ = true;
  return true;
}

std::optional<int> ChildProcess::command_status() const {
  if (!status_ended_) return std::nullopt;
  int code = 0;
  std::size_t digits = 0;
  for (char c : status_text_) {
    if (c == '\n') break;
    if (c < '0' || c > '9' || ++digits > 3) return std::nullopt;
    code = code * 10 + (c - '0');
  }
  if (digits == 0) return std::nullopt;
  return code;
}

void ChildProcess::release() {
  if (hold_fd_ >= 0) ::close(hold_fd_);
  hold_fd_ = -1;
}

bool ChildProcess::has_living_descendants() const {
  return pid_ > 0 && !living_descendants(pid_).empty();
}

void ChildProcess::read_ready_pipes(const pollfd* polled, std::size_t count) {
  char chunk[65536];
  for (std::size_t i = 0; i < count; ++i) {
    if (polled[i].revents == 0) continue;
    int* fd = polled[i].fd == out_fd_ ? &out_fd_ : polled[i].fd == err_fd_ ? &err_fd_ : nullptr;
    if (fd == nullptr || *fd < 0) continue;
    PipeCapture& capture = fd == &out_fd_ ? *stdout_ : *stderr_;
    ssize_t n;
    do {
      n = ::read(*fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      end_capture(*fd, capture);
      continue;
    }
    std::lock_guard lock(capture.mutex);
    capture.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

bool ChildProcess::wait_exit_reading(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return true;
    }
    if (status_ended_) return true;
    pollfd polled[4];
    std::size_t count = 0;
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) polled[count++] = pollfd{fd, POLLIN, 0};
    }
    const std::size_t pipes = count;
    const std::size_t status_at = count;
    if (status_fd_ >= 0) polled[count++] = pollfd{status_fd_, POLLIN, 0};
    const std::size_t pidfd_at = count;
    if (pidfd_ >= 0) polled[count++] = pollfd{pidfd_, POLLIN, 0};
    int wait_ms = poll_timeout_ms(deadline - std::chrono::steady_clock::now());
    if (pidfd_ < 0) wait_ms = std::min(wait_ms, 5);  // no pidfd (old kernel): look again in short steps
    int rc;
    do {
      rc = ::poll(polled, count, wait_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) read_ready_pipes(polled, pipes);
    if (rc > 0 && status_fd_ >= 0 && polled[status_at].revents != 0 && read_status()) return true;
    if (pidfd_ >= 0) {
      if (rc > 0 && polled[pidfd_at].revents != 0) return true;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void ChildProcess::finish_reading(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    pollfd polled[2];
    std::size_t count = 0;
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) polled[count++] = pollfd{fd, POLLIN, 0};
    }
    int rc;
    do {
      rc = ::poll(polled, count, poll_timeout_ms(left));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) read_ready_pipes(polled, count);
  }
  hand_pipes_to_threads();
}

bool ChildProcess::attach(const CancelToken& token) {
  if (!cancel_attach_process(token, pid())) {
    kill_tree();
    return false;
  }
  token_ = &token;
  return true;
}

bool ChildProcess::wait_exit_for(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
  }
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
  // No pidfd (old kernel): look without reaping, in short steps.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::wait() {
  while (!wait_exit_for(std::chrono::milliseconds(60'000))) {
  }
  // Detach before reaping: after the reap the pid may be handed to another process.
  if (token_ != nullptr) cancel_detach_process(*token_);
  std::lock_guard lock(mutex_);
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

void ChildProcess::kill_tree() {
  std::lock_guard lock(mutex_);
  if (!reaped_) kill_process_tree(pid());
}

void ChildProcess::detach_call() {
  if (token_ != nullptr) cancel_detach_process(*token_);
  token_ = nullptr;
}

void ChildProcess::kill_and_reap(std::unique_ptr<ChildProcess> child, std::chrono::milliseconds bound) {
  if (!child) return;
  child->kill_tree();
  if (child->wait_exit_for(bound)) {
    (void)child->wait();
    return;
  }
  reap_in_background(std::move(child));
}

void ChildProcess::reap_in_background(std::unique_ptr<ChildProcess> child) {
  if (!child) return;
  child->detach_call();
  try {
    std::thread([owned = std::move(child)]() mutable {
      while (!owned->wait_exit_for(std::chrono::milliseconds(60'000))) {
      }
      (void)owned->wait();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the lambda, and with it the child, was destroyed, which reaps it here.
  }
}

}  // namespace nivora::tools
