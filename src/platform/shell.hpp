// The platform layer's desktop shell: windows with web views, page calls in, events out, the UI thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

  // Health of the web views of the "main" and "floating-panel" windows: the handler hears on the UI
  // thread of each crashed ("render_process_exited") or unresponsive ("render_process_unresponsive",
  // repeated while the page stays hung) web process and answers whether the page is to be reloaded;
  // a hung page is terminated first. Without a handler nothing is reloaded.
  using WebviewFailureHandler = std::function<bool(const std::string& label, std::string_view kind)>;
  virtual void set_webview_failure_handler(WebviewFailureHandler handler) { (void)handler; }
};

}  // namespace nivora::platform
