// Window work from any thread: run on the UI thread and wait for the answer (at once on the UI thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "src/platform/shell.hpp"

namespace nivora::desktop {

inline constexpr std::chrono::seconds kUiAnswerTimeout{5};

// The work's result, or none when the UI thread did not run it in time (the loop has ended or hangs).
template <class Work, class Result = std::invoke_result_t<Work>>
requires(!std::is_void_v<Result>) std::optional<Result> ui_call(platform::Shell& shell, Work work) {
  if (shell.on_ui_thread()) return work();
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> value;
  };
  auto slot = std::make_shared<Slot>();
  if (!shell.try_post_to_ui([slot, work = std::move(work)]() mutable {
        Result value = work();
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->done.notify_all();
      })) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->mutex);
  slot->done.wait_for(lock, kUiAnswerTimeout, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

}  // namespace nivora::desktop
