// The core's runtime: a small pool for asynchronous command tasks, an elastic blocking pool, and an
// elastic pool for tasks that wait on the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nivora {

// A pool whose threads are named and which grows up to `max_threads` when every thread is busy;
// threads idle for `idle_timeout` leave (the first `min_threads` stay).
class WorkerPool {
 public:
  WorkerPool(std::string thread_name, std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_timeout);
  ~WorkerPool();  // finishes queued work, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work);

 private:
  void worker_loop(bool permanent);

  std::string thread_name_;
  std::size_t min_threads_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pools' sizes; the application uses the defaults, tests size a pool to show what holds its threads.
struct RuntimeSizes {
  std::size_t async_min = 4;
  std::size_t async_max = 16;
  std::size_t blocking_max = 512;
  std::size_t network_max = 512;
};

class Runtime {
 public:
  explicit Runtime(RuntimeSizes sizes = {});
  // Runs an asynchronous command task.
  void spawn(std::function<void()> work) { async_.post(std::move(work)); }
  // Runs blocking work (file system, dialogs, the tool router) off the async threads.
  void spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }
  // Runs an asynchronous task that waits on the network (or another process) for seconds or minutes:
  // it gets a thread of its own, so such waits never hold the async threads that quick commands need.
  void spawn_network(std::function<void()> work) { network_.post(std::move(work)); }

 private:
  WorkerPool async_;
  WorkerPool blocking_;
  WorkerPool network_;
};

}  // namespace nivora
