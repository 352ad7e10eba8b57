// The desktop's file manager: showing an item selected in its folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace nivora::platform {

// A reached file manager; `show` may wait for it (up to 10 s), so it runs off the caller's path.
class FileManagerSession {
 public:
  virtual ~FileManagerSession() = default;
  [[nodiscard]] virtual std::expected<void, std::string> show(const std::filesystem::path& item) = 0;
};

class FileManager {
 public:
  virtual ~FileManager() = default;
  // A session with the file manager, or none when there is none to reach (no session bus, no file
  // manager running or startable there). Answers within a few seconds.
  [[nodiscard]] virtual std::unique_ptr<FileManagerSession> reach() = 0;
};

// Linux: org.freedesktop.FileManager1 on a session-bus connection of its own (never GIO's shared one,
// which ends the process when the bus goes away, and never an autolaunched bus).
[[nodiscard]] std::shared_ptr<FileManager> create_dbus_file_manager();

}  // namespace nivora::platform
