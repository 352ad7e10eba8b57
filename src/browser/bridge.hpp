// The application's end of the bridge to the user's browser: a Unix socket that only our native-host
// program of this user may connect to, one JSON object per line each way, requests matched to replies
// by id, and the hello that tells which extension and browser sit on the other end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/failure.hpp"
#include "src/core/command_table.hpp"

namespace nivora {
class App;
}

namespace nivora::browser {

// One connected host: the last hello it sent and the queue its writer thread drains.
struct BridgeConnection {
  struct Outgoing {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool closed = false;        // the connection left the slot: the writer ends after what is queued
    bool writer_ended = false;  // a write failed
  };
  std::optional<Json> hello;
  std::shared_ptr<Outgoing> out = std::make_shared<Outgoing>();
  std::uint64_t id = 0;

  // Queues one line (an LF is added); never blocks. Fails once the writer has ended.
  [[nodiscard]] bool send_line(std::string text) const;
};

// Who may connect: a process of this user whose program is `host_program` (our native-host).
struct BridgeOptions {
  std::filesystem::path socket;
  std::filesystem::path host_program;
};

class BridgeState {
 public:
  BridgeState() = default;
  ~BridgeState();
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // Serves the socket on threads of its own; a failure is noted in the trace and leaves no bridge.
  void start(BridgeOptions options);
  // Stops serving and closes every connection (tests; the application's bridge lives to its end).
  void stop();

  // One request and its reply, within `limit` seconds; blocks the caller (never a UI thread).
  std::expected<Json, base::Failure> request(const std::string& action, const Json& args, std::chrono::seconds limit);

  [[nodiscard]] bool connected();
  // The current connection's hello, none before it arrives or without a connection.
  [[nodiscard]] std::optional<Json> hello();
  // The socket's path, none when it could not be made.
  [[nodiscard]] std::optional<std::string> channel();

  // Held while the status is read (hello and connection as one).
  template <class Work>
  auto with_connection(Work work) {
    std::lock_guard lock(connection_mutex_);
    return work(connection_);
  }

 private:
  void serve(int listener);
  void serve_connection(int fd, std::uint64_t id);
  void handle_message(const std::string& line, std::uint64_t id);
  void detach(std::uint64_t id);
  [[nodiscard]] bool peer_allowed(int fd, std::string& why) const;

  BridgeOptions options_;
  std::mutex connection_mutex_;
  std::optional<BridgeConnection> connection_;
  bool refusal_noted_ = false;  // a second host was refused and traced while this connection stays
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Json> reply;
    bool dropped = false;
  };
  std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> pending_;
  std::atomic<std::uint64_t> connection_counter_{0};
  std::mutex request_mutex_;
  std::uint64_t request_counter_ = 0;
  std::mutex channel_mutex_;
  std::optional<std::string> channel_;
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  std::thread server_;
  std::mutex fds_mutex_;
  std::unordered_map<std::uint64_t, int> fds_;
};

inline constexpr std::string_view kBridgeNotConnected =
    "Браузер не подключён. Установите расширение NIVORA и откройте браузер.";
inline constexpr std::string_view kBridgeBroken = "Канал до браузера оборвался. Проверьте, открыт ли браузер.";

// Registers BridgeState, starts its server for our native-host beside the executable, and the
// command bridge_tabs.
std::shared_ptr<BridgeState> register_bridge(App& app);

// The native-host program beside the running executable.
[[nodiscard]] std::filesystem::path native_host_program();

}  // namespace nivora::browser
