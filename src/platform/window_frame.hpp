// A window's outer frame in physical pixels of the desktop (the virtual screen): where the shell puts
// its own windows and where the window system finds the others.
#pragma once

#include <cstdint>

namespace nivora::platform {

struct WindowFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowFrame&) const = default;
};

}  // namespace nivora::platform
