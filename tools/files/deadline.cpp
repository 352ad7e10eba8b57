// Deadline-bounded reader threads with a process-wide cap.
#include "tools/files/deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nivora::tools::files {
namespace {

struct ReaderSlots {
  std::mutex mutex;
  std::condition_variable freed;
  int live = 0;
};

// Never destroyed: a reader given up on may still be running when the process exits, and hands its slot back.
ReaderSlots& slots() {
  static ReaderSlots& instance = *new ReaderSlots;
  return instance;
}

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ToolResult> result;
  bool closed = false;
  std::atomic<bool> abandoned{false};
};

}  // namespace

int live_reader_count() {
  std::lock_guard lock(slots().mutex);
  return slots().live;
}

std::optional<ToolResult> run_with_deadline(std::function<ToolResult(const std::atomic<bool>& abandoned)> work,
                                            std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(slots().mutex);
    if (!slots().freed.wait_until(lock, deadline, [] { return slots().live < kMaxLiveReaders; })) return std::nullopt;
    ++slots().live;
  }
  auto channel = std::make_shared<Channel>();
  std::thread([channel, work = std::move(work)] {
    std::optional<ToolResult> result;
    try {
      result = work(channel->abandoned);
    } catch (const std::exception& error) {
      result = std::unexpected(std::string(error.what()));
    }
    {
      std::lock_guard lock(channel->mutex);
      channel->result = std::move(result);
      channel->closed = true;
    }
    channel->ready.notify_all();
    {
      std::lock_guard lock(slots().mutex);
      --slots().live;
    }
    slots().freed.notify_one();
  }).detach();

  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_until(lock, deadline, [&] { return channel->closed; })) {
    channel->abandoned.store(true);
    return std::nullopt;
  }
  return std::move(channel->result);
}

}  // namespace nivora::tools::files
