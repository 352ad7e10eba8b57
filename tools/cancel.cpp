// The cancel registry: entries by call id, stops kept for late registrations, attached process trees.
#include "tools/cancel.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

#include "tools/process.hpp"

namespace nivora::tools {

// Lets one thread stop a call that another thread runs, the two being matched by call id.
// Registration and stop both find or create the entry under one mutex, so either may come first.
// The running side learns of a stop through its token's Wakeup, a hook, is_cancelled or the death
// of its attached process. Tokens share ownership of the map and erase their entry when destroyed.
void Wakeup::notify() {
  std::lock_guard lock(mutex_);
  permit_ = true;
  cv_.notify_one();
}

void Wakeup::wait() {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and lets an already stored permit through without
  // blocking.
  cv_.wait(lock, [this] { return permit_; });
  permit_ = false;
}

bool Wakeup::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

// An entry made by a stop alone stays inactive and can be swept; registration sets active, after
// which only the token's destructor removes it. Hooks are added only while cancelled is false.
struct CancelEntry {
  std::optional<std::uint32_t> process;
  std::chrono::steady_clock::time_point created;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  bool cancelled = false;
  bool active = false;
  std::vector<std::function<void()>> on_stop;
};

struct CancelState::Impl {
  Clock clock;
  ProcessKiller killer;
  mutable std::mutex mutex;
  std::unordered_map<std::string, CancelEntry> entries;

  // Caller holds the lock.
  void sweep() {
    const auto now = clock();
    std::erase_if(entries, [&](const auto& item) {
      const auto& entry = item.second;
      // The cast drops fractions, so an entry aged 299.9 s counts as 299 and stays.
      return !entry.active && std::chrono::duration_cast<std::chrono::seconds>(now - entry.created) >= kSweepAge;
    });
  }

  // Caller holds the lock. An entry already there keeps its creation time, flags and wakeup. The
  // reference survives later insertions but not the erasure of its entry.
  CancelEntry& find_or_insert(std::string_view call_id) {
    auto it = entries.find(std::string(call_id));
    if (it == entries.end()) {
      CancelEntry entry;
      entry.created = clock();
      it = entries.emplace(std::string(call_id), std::move(entry)).first;
    }
    return it->second;
  }
};

CancelState::CancelState()
    : CancelState([] { return std::chrono::steady_clock::now(); }, [](std::uint32_t pid) { kill_process_tree(pid); }) {}

CancelState::CancelState(Clock clock, ProcessKiller killer) : impl_(std::make_shared<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->killer = std::move(killer);
}

std::size_t CancelState::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

CancelToken::CancelToken(std::string call_id, std::shared_ptr<CancelState::Impl> registry,
                         std::shared_ptr<Wakeup> wakeup)
    : call_id_(std::move(call_id)), registry_(std::move(registry)), wakeup_(std::move(wakeup)) {}

CancelToken::~CancelToken() {
  if (!registry_) return;                    // moved from
  std::vector<std::function<void()>> hooks;  // let go of outside the lock: a hook may own other tokens
  // Declared after hooks and therefore destroyed before them: a token owned by a hook locks this
  // same mutex in its destructor, which would deadlock if it were still held.
  std::lock_guard lock(registry_->mutex);
  if (auto it = registry_->entries.find(call_id_); it != registry_->entries.end()) {
    hooks = std::move(it->second.on_stop);
    registry_->entries.erase(it);
  }
}

CancelToken cancel_register(const CancelState& registry, std::string call_id) {
  auto& impl = *registry.impl_;
  std::lock_guard lock(impl.mutex);
  // Sweeping before the lookup drops an outdated stop for this very id, which would otherwise
  // cancel the new call.
  impl.sweep();
  auto& entry = impl.find_or_insert(call_id);
  entry.active = true;
  return CancelToken(std::move(call_id), registry.impl_, entry.wakeup);
}

void cancel_call(const CancelState& registry, std::string_view call_id) {
  auto& impl = *registry.impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl.mutex);
    impl.sweep();
    auto& entry = impl.find_or_insert(call_id);
    entry.cancelled = true;
    entry.wakeup->notify();
    // Taking the hooks out means a second stop finds none to run again.
    hooks = std::move(entry.on_stop);
    entry.on_stop.clear();
    // The pid is taken out as well, so a repeated stop does not signal a number the system may
    // have given to another process.
    const auto pid = std::exchange(entry.process, std::nullopt);
    // The kill (signals to the child, its descendants as /proc shows them, and its group) takes a few
    // milliseconds, so it runs under the lock: a detach (which precedes the owner's reaping) cannot slip
    // in between.
    if (pid) impl.killer(*pid);
  }
  for (auto& hook : hooks) hook();
}

// The cancelled check and the insertion share one lock, so a hook is either stored before a stop
// collects the list or sees the flag and runs here.
void cancel_on_stop(const CancelToken& token, std::function<void()> hook) {
  auto& impl = *token.registry_;
  {
    std::lock_guard lock(impl.mutex);
    auto it = impl.entries.find(token.call_id_);
    if (it == impl.entries.end()) return;
    if (!it->second.cancelled) {
      it->second.on_stop.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

bool cancel_attach_process(const CancelToken& token, std::uint32_t pid) {
  auto& impl = *token.registry_;
  std::lock_guard lock(impl.mutex);
  auto it = impl.entries.find(token.call_id_);
  // With the entry gone nothing is recorded, and the caller is told to carry on.
  if (it == impl.entries.end()) return true;
  if (it->second.cancelled) return false;
  it->second.process = pid;
  return true;
}

// Waits for the mutex, so a kill already under way has finished when this returns and the child
// may be reaped.
void cancel_detach_process(const CancelToken& token) {
  auto& impl = *token.registry_;
  std::lock_guard lock(impl.mutex);
  if (auto it = impl.entries.find(token.call_id_); it != impl.entries.end()) it->second.process.reset();
}

bool is_cancelled(const CancelToken& token) {
  auto& impl = *token.registry_;
  std::lock_guard lock(impl.mutex);
  auto it = impl.entries.find(token.call_id_);
  return it != impl.entries.end() && it->second.cancelled;
}

void wait_call_cancelled(const CancelToken& token) {
  if (is_cancelled(token)) return;
  // A stop arriving after the check above leaves its permit, so this wait returns at once.
  token.wakeup()->wait();
}

bool wait_call_cancelled_for(const CancelToken& token, std::chrono::milliseconds timeout) {
  if (is_cancelled(token)) return true;
  (void)token.wakeup()->wait_for(timeout);
  // Asked again because the wakeup may have been notified for other news, or the stop may have
  // come right after the timeout.
  return is_cancelled(token);
}

}  // namespace nivora::tools
