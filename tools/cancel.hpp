// The cancel registry: how a user's stop reaches a tool call or model request that is already running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nivora::tools {

// Notify-one with one stored permit: a notification while nobody waits makes the next wait return
// at once; notifications do not add up beyond one permit.
class Wakeup {
 public:
  void notify();
  void wait();
  // True when woken within `timeout` (the permit is then used up).
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

class CancelToken;

// The process-wide registry, keyed by call id. Copies share one map. Entries that are not active
// and are 300 s old or more are swept whenever a call registers or is stopped.
class CancelState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Kills an attached process tree; called with the registry lock held, so that the owner of the
  // child, which detaches before it reaps, can never have the pid reaped under the kill.
  using ProcessKiller = std::function<void(std::uint32_t pid)>;

  static constexpr std::chrono::seconds kSweepAge{300};

  CancelState();
  CancelState(Clock clock, ProcessKiller killer);

  // Number of entries, for tests and diagnostics.
  [[nodiscard]] std::size_t size() const;

 private:
  friend class CancelToken;
  friend CancelToken cancel_register(const CancelState& registry, std::string call_id);
  friend void cancel_call(const CancelState& registry, std::string_view call_id);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What registration returns. Not copyable; share it through a shared_ptr. Its destruction removes
// the entry of its call id, whatever the entry's state.
class CancelToken {
 public:
  CancelToken(CancelToken&& other) noexcept = default;
  CancelToken& operator=(CancelToken&&) = delete;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  ~CancelToken();

  [[nodiscard]] const std::string& call_id() const { return call_id_; }
  // The wake-up a stop notifies; a waiter that also waits for other news notifies it itself.
  [[nodiscard]] const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }

 private:
  friend CancelToken cancel_register(const CancelState& registry, std::string call_id);
  friend bool cancel_attach_process(const CancelToken& token, std::uint32_t pid);
  friend void cancel_detach_process(const CancelToken& token);
  friend bool is_cancelled(const CancelToken& token);
  friend void cancel_on_stop(const CancelToken& token, std::function<void()> hook);
  CancelToken(std::string call_id, std::shared_ptr<CancelState::Impl> registry, std::shared_ptr<Wakeup> wakeup);

  std::string call_id_;
  std::shared_ptr<CancelState::Impl> registry_;
  std::shared_ptr<Wakeup> wakeup_;
};

// Registers a call: a stop that came first (less than 300 s ago) makes the token start cancelled.
[[nodiscard]] CancelToken cancel_register(const CancelState& registry, std::string call_id);
// Stops a call: marks it, wakes its waiter and kills its attached process tree. A stop for an id
// without an entry is kept for a later registration.
void cancel_call(const CancelState& registry, std::string_view call_id);
// False when the call is already cancelled (nothing recorded): the caller kills its process itself.
[[nodiscard]] bool cancel_attach_process(const CancelToken& token, std::uint32_t pid);
// Forget the attached process; owners call it before they reap the child.
void cancel_detach_process(const CancelToken& token);
[[nodiscard]] bool is_cancelled(const CancelToken& token);
[[nodiscard]] inline bool is_cancelled(const CancelToken* token) {
  return token != nullptr && is_cancelled(*token);
}
// The waiting-free form of wait_call_cancelled: `hook` runs once when the call is stopped, at once on
// this thread when it already is, else on the stopping thread after the registry's lock is let go
// (so the hook may release tokens). A hook of a call whose entry goes (its token released) never runs.
void cancel_on_stop(const CancelToken& token, std::function<void()> hook);
// Blocks until the call is stopped: returns at once when it already is, else after one wake-up.
void wait_call_cancelled(const CancelToken& token);
// Like wait_call_cancelled with a limit; true when the call is cancelled on return.
[[nodiscard]] bool wait_call_cancelled_for(const CancelToken& token, std::chrono::milliseconds timeout);

}  // namespace nivora::tools
