// One window of the application's configuration (config/app.json), as the shell builds it.
#pragma once

#include <string>

namespace nivora {

struct WindowConfig {
  std::string label;
  bool create_at_startup = true;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  bool drag_drop = true;
  bool zoom_hotkeys = true;
};

}  // namespace nivora
