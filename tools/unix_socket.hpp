// The address of a Unix socket at a path, for the sockets the application serves and connects to.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace nivora::tools {

// Fills `address` for the socket at `path`; false when the path does not fit.
[[nodiscard]] inline bool fill_unix_address(sockaddr_un& address, const std::filesystem::path& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace nivora::tools
