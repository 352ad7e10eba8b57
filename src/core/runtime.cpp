// Worker pools of the core runtime.
#include "src/core/runtime.hpp"

#include <exception>

#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora {

WorkerPool::WorkerPool(std::string thread_name, std::size_t min_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_timeout)
    : thread_name_(std::move(thread_name)),
      min_threads_(min_threads),
      max_threads_(std::max(max_threads, std::max<std::size_t>(min_threads, 1))),
      idle_timeout_(idle_timeout) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) {
    ++threads_;
    tools::spawn_named_thread(thread_name_, [this] { worker_loop(true); }).detach();
  }
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  // idle_ still counts threads that were notified but have not woken, so it is compared with the
  // whole queue: with one idle thread, the first post wakes it, and a second before it wakes (1 <
  // 2) starts a new thread. At max_threads_ the work stays queued until a worker comes back for
  // it.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    tools::spawn_named_thread(thread_name_, [this] { worker_loop(false); }).detach();
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::worker_loop(bool permanent) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = true;
      if (permanent) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      } else {
        woke = wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      }
      --idle_;
      // woke is the wait's condition, so false means the queue was still empty under the lock and
      // no posted work is left behind.
      if (!woke) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Running unlocked lets other workers go on and lets the task itself post to this pool.
    lock.unlock();
    try {
      work();
    } catch (...) {
      // A task has no one to answer to: what escapes it is a bug, reported as a panic with its stack.
      tools::report_caught_exception("task of " + thread_name_);
    }
    lock.lock();
  }
  --threads_;
  // Notified under the lock, so the destructor cannot go on and destroy exited_ before this call
  // ends.
  exited_.notify_all();
}

// Only the async pool can keep idle threads; the other two start with none and shrink back to none
// after ten idle seconds.
Runtime::Runtime(RuntimeSizes sizes)
    : async_("nivora-async", sizes.async_min, sizes.async_max, std::chrono::seconds(10)),
      blocking_("nivora-blocking", 0, sizes.blocking_max, std::chrono::seconds(10)),
      network_("nivora-network", 0, sizes.network_max, std::chrono::seconds(10)) {}

}  // namespace nivora
