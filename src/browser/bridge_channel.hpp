// What both ends of the bridge to the user's browser share: the socket's place and the line framing.
// The application serves the socket; our native-host program (started by the browser for our
// extension) connects to it as a client. Used by the application and by native-host.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::browser {

// The bridge's socket: "bridge" in the app's runtime folder (`tools::runtime_folder`), a folder only
// this user may enter, made when missing. The same place in every run mode and for native-host.
[[nodiscard]] std::expected<std::filesystem::path, std::string> bridge_socket_path();

// Connects to the bridge's socket; the connected descriptor.
[[nodiscard]] std::expected<int, std::string> connect_bridge_socket(const std::filesystem::path& path);

// Sends all of `bytes` (without SIGPIPE); false when the peer has gone.
[[nodiscard]] bool send_all(int fd, std::string_view bytes);

// Reads LF-ended lines from a descriptor (a CR before the LF is dropped; a last line without an end
// is read at the end of the stream). A line over `max_line` bytes, or one that is not UTF-8, is an error.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = 64u * 1024u * 1024u) : fd_(fd), max_line_(max_line) {}
  // The next line; none at the end of the stream; an error text when reading fails.
  std::expected<std::optional<std::string>, std::string> next();

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace nivora::browser
