// Close-on-exec for descriptors that a library opens without it (asio's sockets): no program this
// process starts may inherit them, WebKit's web processes included, which get what is not so marked.
#pragma once

#include <fcntl.h>

namespace nivora::base {

inline void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace nivora::base
