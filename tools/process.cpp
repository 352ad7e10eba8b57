// Child processes on Linux: posix_spawn into an own process group, a pidfd to wait without reaping.
#include "tools/process.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tools/cancel.hpp"
#include "tools/text.hpp"

extern char** environ;

namespace nivora::tools {

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;  // 0 or -1 would hit our own group or everyone
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

void capture_pipe(int fd, const std::shared_ptr<PipeCapture>& capture) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(capture->mutex);
    capture->bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  capture->done.store(true);
}

std::string decode_console_bytes(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP866");
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return lossy_utf8(bytes);
  out.resize(out.size() - out_left);
  return out;
}

std::string decode_oem_output(PipeCapture& capture, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!capture.done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string bytes;
  {
    std::lock_guard lock(capture.mutex);
    bytes = capture.bytes;
  }
  if (is_valid_utf8(bytes)) return bytes;
  return decode_console_bytes(bytes);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::string("Пустая команда"));
  std::unique_ptr<ChildProcess> child(new ChildProcess());

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (spec.capture_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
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

  posix_spawnattr_t attr;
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

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (spec.path_value && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env_store.emplace_back(*e);
  }
  if (spec.path_value) env_store.push_back("PATH=" + *spec.path_value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in the parent's PATH; a PATH for the child only changes its own lookups.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string(std::strerror(rc)));
  }
  child->pid_ = pid;
  // A pidfd lets us wait for the exit with poll() and without reaping; -1 on kernels without it.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  if (spec.capture_output) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    child->stdout_->done.store(false);
    child->stderr_->done.store(false);
    std::thread([fd = out_pipe[0], cap = child->stdout_] { capture_pipe(fd, cap); }).detach();
    std::thread([fd = err_pipe[0], cap = child->stderr_] { capture_pipe(fd, cap); }).detach();
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill_tree();
    (void)wait();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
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

}  // namespace nivora::tools
