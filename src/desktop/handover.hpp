// The hand-over from the main window to the floating panel: a picture of the main window shrinks
// into the panel's body and fades out. The frames are plain functions of the progress.
#pragma once

#include <cstdint>
#include <optional>

#include "src/platform/shell.hpp"

namespace nivora::desktop {

inline constexpr double kHandoverMs = 260;
inline constexpr double kHandoverCallbackAt = 0.85;  // main://hidden goes out here
inline constexpr double kHandoverMinSide = 8;
inline constexpr double kHandoverReducedCopy = 0.6;

struct HandoverFrame {
  platform::WindowFrame frame;
  std::uint8_t opacity = 255;
  bool operator==(const HandoverFrame&) const = default;
};

// The popup's frame and opacity at progress `p` (0..1) from `from` to `to`.
[[nodiscard]] HandoverFrame handover_frame(double p, const platform::WindowFrame& from,
                                           const platform::WindowFrame& to);

// Where the picture goes: the panel's visible body (16, 10, 16 and 26 logical pixels inside its frame),
// or, without a readable panel frame, a 204 × 48 box near the main window's lower right corner.
[[nodiscard]] platform::WindowFrame handover_target(const platform::WindowFrame& main,
                                                    const std::optional<platform::WindowFrame>& panel,
                                                    double panel_scale);

}  // namespace nivora::desktop
