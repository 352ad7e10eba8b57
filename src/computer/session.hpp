// Computer use needs an X11 session: the answer the tools give on Wayland or without a display.
#pragma once

#include <optional>
#include <string>

namespace nivora::computer {

struct SessionEnvironment {
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> session_type;     // XDG_SESSION_TYPE
};

[[nodiscard]] SessionEnvironment session_environment();
// The message for the model when screen, mouse, keyboard and windows cannot be reached; none in X11.
[[nodiscard]] std::optional<std::string> session_refusal(const SessionEnvironment& environment);

}  // namespace nivora::computer
