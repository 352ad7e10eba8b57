// A child process for the native-host tests that waits until told to go, then ends as asked.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace nivora::native_host::testing {

struct WaitingChild {
  pid_t pid = -1;
  int go = -1;
};

// Ends with `code` once let go, or by the signal -`code` when `code` is negative.
inline WaitingChild start_waiting_child(int code) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[1]);
    char byte;
    while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (code < 0) {
      ::signal(-code, SIG_DFL);
      ::raise(-code);
    }
    _exit(code);
  }
  ::close(pipe_fds[0]);
  return WaitingChild{pid, pipe_fds[1]};
}

// Lets the child end; it stays a zombie until it is waited for.
inline void let_go(const WaitingChild& child) {
  const char byte = 1;
  (void)!::write(child.go, &byte, 1);
  ::close(child.go);
}

}  // namespace nivora::native_host::testing
