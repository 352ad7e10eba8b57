// The phone link's signal socket: one WebSocket to the backend's /remote/v1/ws while the page wants
// it. Every text message becomes `remote://signal`; the connection is renewed, pinged, and opened again
// with a doubling back-off after failures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/backend/backend_error.hpp"

namespace nivora::remote {

struct SocketTiming {
  std::chrono::milliseconds first_backoff{5'000};
  std::chrono::milliseconds max_backoff{60'000};
  std::chrono::milliseconds ping{240'000};
  std::chrono::milliseconds renewal{3'300'000};
  std::chrono::milliseconds connect_timeout{20'000};
};

// Where and as whom the socket connects; read anew for every attempt.
struct SocketHooks {
  std::function<std::expected<std::string, backend::BackendError>()> access_token;
  std::function<std::string()> base_url;
  std::function<std::string()> device_id;
  std::function<std::string()> app_version;
  std::function<std::string()> locale;  // "en" or "ru"
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  // Plain ws:// to a loopback host (the test seam); the token otherwise only goes over wss://.
  bool allow_loopback_ws = false;
  std::optional<std::filesystem::path> ca_file;  // trust roots instead of the system's (tests)
  SocketTiming timing;
  std::function<void(std::chrono::milliseconds)> on_wait;  // told of every back-off wait (tests)
};

struct SocketUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path of the socket
};

// The socket URL of a backend base: trailing "/" removed, https -> wss, http -> ws, the base's path
// kept in front of /remote/v1/ws.
[[nodiscard]] std::expected<SocketUrl, backend::BackendError> socket_url(std::string_view base, bool allow_loopback_ws);

// Wakes every waiter present when raised; later waiters are not woken by an earlier raise.
class StopNotify {
 public:
  [[nodiscard]] std::uint64_t epoch() const;
  void raise();
  // Waits until `timeout` or a raise after `since`; true when raised.
  bool wait_for(std::uint64_t since, std::chrono::milliseconds timeout);
  // Calls `callback` once at the next raise after `since` (at once when it already happened);
  // the returned id removes it.
  std::uint64_t on_raise(std::uint64_t since, std::function<void()> callback);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::condition_variable raised_;
  std::uint64_t epoch_ = 0;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

// The managed state of the socket: the generation meant to run and the stop notification.
class RemoteSocketState : public std::enable_shared_from_this<RemoteSocketState> {
 public:
  explicit RemoteSocketState(SocketHooks hooks) : hooks_(std::move(hooks)) {}
  // `remote_socket_start`: a new task; an older one ends at its next check.
  void start();
  // `remote_socket_stop`.
  void stop();
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  // Tasks that have not ended yet (tests).
  [[nodiscard]] int running() const { return running_.load(); }

 private:
  void run(std::uint64_t generation);
  enum class End { lost, expired, stopped };
  std::expected<End, backend::BackendError> serve(std::uint64_t generation, const SocketUrl& url,
                                                  const std::string& token);

  SocketHooks hooks_;
  std::atomic<std::uint64_t> generation_{0};
  StopNotify stop_notify_;
  std::atomic<int> running_{0};
};

}  // namespace nivora::remote
