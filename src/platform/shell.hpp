// The platform layer's desktop shell: windows with web views, page calls in, events out, the UI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_context.hpp"
#include "src/command_layer.hpp"

namespace nivora::platform {

// One call from a page, as the shell saw it: the window label and the page's origin come from the
// shell itself, never from what the page claims.
struct PageCall {
  std::string window_label;
  PageOrigin origin = PageOrigin::foreign;
  std::string name;
  Json args;
  ReplySink reply;
};
using PageCallHandler = std::function<void(PageCall)>;

// A page window built at run time to show information over other programs (the control overlay):
// no frame, transparent, kept above the other windows, never focused, no task-bar entry, placed
// exactly where asked. Created hidden.
struct OverlayWindowSpec {
  std::string label;
  std::string url;    // page of the embedded front end
  std::string title;
  std::vector<std::string> init_scripts;  // main frame only, before the page's own scripts
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the configured windows; their pages come from `context.assets`, calls go to `on_call`.
  // `init_scripts` run in every app page before the page's own scripts.
  virtual std::expected<void, std::string> build(const AppContext& context, std::vector<std::string> init_scripts,
                                                 PageCallHandler on_call) = 0;
  // Runs the event loop on the calling (main) thread until quit.
  virtual int run() = 0;
  virtual void quit(int code) = 0;

  // Runs `work` on the UI thread (from any thread, never waiting for it).
  virtual void post_to_ui(std::function<void()> work) = 0;

  // Delivers an event to every app window, or to the windows with `label` only.
  virtual void emit(const std::optional<std::string>& label, std::string_view event, const Json& payload) = 0;

  // Window operations by label; false when there is no such window.
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual std::optional<bool> window_visible(std::string_view label) = 0;
  virtual bool window_operation(std::string_view label, std::string_view operation) = 0;

  // Overlay windows (UI thread). A shell without them answers that it cannot.
  virtual std::expected<void, std::string> create_overlay_window(const OverlayWindowSpec& spec) {
    (void)spec;
    return std::unexpected(std::string("this shell builds no overlay windows"));
  }
  // Position and size in physical pixels of the desktop.
  virtual bool set_window_geometry(std::string_view label, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
    (void)label, (void)x, (void)y, (void)width, (void)height;
    return false;
  }
  // Mouse input passes through the window to the windows below.
  virtual std::expected<void, std::string> set_ignore_cursor_events(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this shell builds no overlay windows"));
  }
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label) {
    (void)label;
    return std::unexpected(std::string("this shell builds no overlay windows"));
  }
};

}  // namespace nivora::platform
