// What the computer-use code works with: the platform's screen, windows, input and accessibility,
// the windows that step aside from captures, the clock's waits and the call's stop.
#pragma once

#include <chrono>
#include <functional>

#include "src/platform/accessibility.hpp"
#include "src/platform/capture_exclusion.hpp"
#include "src/platform/foreground_window.hpp"
#include "src/platform/input_injector.hpp"
#include "src/platform/screen.hpp"
#include "tools/cancel.hpp"

namespace nivora::computer {

using Sleep = std::function<void(std::chrono::milliseconds)>;

// Borrowed for one call; a missing piece makes the operations that need it fail with a message.
struct Services {
  platform::Screen* screen = nullptr;
  platform::WindowSystem* windows = nullptr;
  platform::InputInjector* input = nullptr;
  platform::Accessibility* accessibility = nullptr;
  platform::CaptureExclusion* exclusion = nullptr;
  Sleep sleep;                                 // the fixed waits of the actions (tests record them)
  const tools::CancelToken* cancel = nullptr;  // the call's stop; long typing looks at it

  void wait(std::chrono::milliseconds duration) const;
  // Waits like wait() but returns early, true, when the call is stopped.
  [[nodiscard]] bool wait_or_stop(std::chrono::milliseconds duration) const;
  [[nodiscard]] bool stopped() const;
};

}  // namespace nivora::computer
