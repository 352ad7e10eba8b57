// Runs a folder reader on its own thread and waits for it with a deadline, keeping abandoned readers few.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "tools/files/common.hpp"

namespace nivora::tools::files {

// Set when the caller stopped waiting: the reader ends at its next check instead of running on.
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

// At most this many reader threads live at once; a call that finds them all busy waits for a free one
// within its own deadline, so a folder that blocks every listing cannot pile threads up.
inline constexpr int kMaxLiveReaders = 8;

// Starts `work` on a new thread and waits until `deadline`. Nothing when the time passed first, no
// reader slot came free in time, or the thread ended without a result.
[[nodiscard]] std::optional<ToolResult> run_with_deadline(
    std::function<ToolResult(const std::atomic<bool>& abandoned)> work, std::chrono::steady_clock::time_point deadline);

// Number of reader threads still running (for tests).
[[nodiscard]] int live_reader_count();

}  // namespace nivora::tools::files
