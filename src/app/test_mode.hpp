// End-to-end test mode: the embedded pages and the command/event channel over loopback HTTP.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace nivora {

class App;

// On only when NIVORA_E2E is set and the app was started with an automation port; never on a
// non-loopback address. Every request needs the per-run token or a session made with it.
class TestModeServer {
 public:
  // Binds 127.0.0.1:port (0 = any free port) and starts serving.
  [[nodiscard]] static std::expected<std::unique_ptr<TestModeServer>, std::string> start(App& app, std::uint16_t port);
  ~TestModeServer();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  // Writes {"pid", "port", "token"} to `path` with owner-only permissions.
  [[nodiscard]] std::expected<void, std::string> write_connection_file(const std::filesystem::path& path) const;

  struct Impl;

 private:
  explicit TestModeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nivora
