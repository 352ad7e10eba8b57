// The dictation session: one WebSocket at a time to the recognition service that the backend's
// configuration names. Audio chunks and stop or cancel go out in order through the session's writer
// queue; every JSON message of the service reaches the window that started the session as
// `voice://message`, and {"type":"disconnected"} follows when the connection has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/backend/backend_error.hpp"

namespace nivora::voice {

enum class OutgoingKind { audio, text, pong };

// One item of the writer queue and the message it becomes: a binary message, a text message, a pong.
struct VoiceOutgoing {
  OutgoingKind kind = OutgoingKind::audio;
  std::string bytes;
};

// The session's queue: any number of producers, one consumer (the writer). Once every producer is gone
// the consumer still takes what was pushed, then sees the end; once the writer has finished the queue
// is closed and later pushes are discarded.
class WriterQueue {
 public:
  enum class Next { item, wait, ended };
  bool push(VoiceOutgoing item);  // false (item discarded) once closed
  Next take(VoiceOutgoing& out);
  void close();
  void set_waker(std::function<void()> waker);  // called after each push and when the last producer leaves
  void add_producer();
  void remove_producer();

 private:
  void wake();
  std::mutex mutex_;
  std::deque<VoiceOutgoing> items_;
  std::size_t producers_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
};

// A producer handle of a session's queue; releasing the last one lets the writer drain and close.
class Producer {
 public:
  explicit Producer(std::shared_ptr<WriterQueue> queue);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  bool push(VoiceOutgoing item) { return queue_->push(std::move(item)); }

 private:
  std::shared_ptr<WriterQueue> queue_;
};

struct VoiceHooks {
  // A valid access token (refreshed when about to expire), or the backend's error.
  std::function<std::expected<std::string, backend::BackendError>()> access_token;
  // The backend's `/config` (bearer when one is at hand, 15 s, no retry); a 2xx body that is not JSON
  // is null.
  std::function<std::expected<nlohmann::json, backend::BackendError>()> config;
  std::function<std::string()> device_id;
  std::function<std::string()> app_version;
  // `voice://message` to the window that started the session. Only that window: the main window and
  // the panel dictate in turn, and the end of one's session, which carries nothing to tell it apart,
  // must not end the other's newer one.
  std::function<void(const std::string& window, const nlohmann::json& message)> emit;
  // Connecting, TLS and the opening handshake together take at most this long.
  std::chrono::milliseconds connect_limit{20'000};
  // Trust roots instead of the system's (tests only; the app never sets it).
  std::optional<std::filesystem::path> ca_file;
};

// The address of the recognition proxy: wss:// only.
struct ProxyAddress {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;
  std::string host_header;
};
[[nodiscard]] std::expected<ProxyAddress, std::string> parse_proxy_address(std::string_view url);

// A header value: tab, 32..126 or any byte from 128 on.
[[nodiscard]] std::expected<std::string, backend::BackendError> voice_header_value(std::string value);

class VoiceState : public std::enable_shared_from_this<VoiceState> {
 public:
  explicit VoiceState(VoiceHooks hooks);
  ~VoiceState();
  VoiceState(const VoiceState&) = delete;
  VoiceState& operator=(const VoiceState&) = delete;

  // `voice_start` from `window`: blocks until the socket is open and both tasks run, or the error.
  [[nodiscard]] std::expected<void, backend::BackendError> start(const std::string& window);
  // `voice_audio`: a chunk that is not valid base64 is dropped.
  void audio(std::string_view chunk);
  // `voice_stop`.
  void stop();
  // `voice_cancel`: the session leaves the slot; its writer sends what is queued, then the cancel text.
  void cancel();

  [[nodiscard]] bool has_session() const;
  // Ends the I/O thread (joined unless called from it); no handler runs afterwards.
  void shutdown();
  [[nodiscard]] std::uint64_t generation() const { return counter_.load(); }

  // For the connection's tasks.
  void send(VoiceOutgoing item);
  void clear_if_current(std::uint64_t generation);
  void emit(const std::string& window, const nlohmann::json& message) const;

 private:
  struct Session {
    std::unique_ptr<Producer> sender;
    std::uint64_t generation = 0;
  };
  struct Io;
  void cancel_step();
  std::uint64_t install(std::unique_ptr<Producer> sender);

  VoiceHooks hooks_;
  mutable std::mutex mutex_;
  std::optional<Session> slot_;
  std::atomic<std::uint64_t> counter_{0};
  std::shared_ptr<Io> io_;
};

}  // namespace nivora::voice
