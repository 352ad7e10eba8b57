// The in-app browser's web views: plain browser views placed inside the main window, one per chat.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::platform {

// A rectangle in the main window's client area, in the toolkit's logical pixels.
struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A page of a view started loading (`finished` false) or finished loading (true), with its address.
using PageLoadHandler = std::function<void(bool finished, const std::string& url)>;
// A page of a view did not load (no answer, a refused connection, a response that would be a download):
// its address and the browser's reason. A load that a newer one replaced is no failure.
using PageFailHandler = std::function<void(const std::string& url, const std::string& reason)>;
// The reason of a load that would have saved a file: views download nothing.
inline constexpr std::string_view kDownloadRefused = "по адресу файл для скачивания, а скачивания здесь нет";
// The outcome of one script evaluation: the JSON text of its value, or the view's error text.
using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;

struct BrowserViewSpec {
  std::string label;
  std::string url;          // the first address the view loads
  std::string page_script;  // runs in an isolated script world of every top-level document, before the page's scripts
  ViewRect rect;            // where the view is placed first
  PageLoadHandler on_load;  // called on the UI thread
  PageFailHandler on_fail;  // called on the UI thread, before `on_load` reports the failed load finished
};

// Every operation runs on the UI thread; callers on other threads carry them there. A view is a plain
// browser: no command handler, no access to the application's own pages or scheme, no downloads, no
// windows of its own, its own website data, and scripts of the application run in an isolated world.
class BrowserViews {
 public:
  virtual ~BrowserViews() = default;

  [[nodiscard]] virtual bool exists(std::string_view label) const = 0;
  virtual std::expected<void, std::string> create(const BrowserViewSpec& spec) = 0;
  virtual std::expected<void, std::string> navigate(std::string_view label, const std::string& url) = 0;
  // Places the view; a view outside the window's area stays alive and unseen.
  virtual std::expected<void, std::string> set_bounds(std::string_view label, const ViewRect& rect) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  // Evaluates `script` in the isolated world of the page scripts; `done` is called once on the UI
  // thread (also when the view goes away first), unless the request itself was refused.
  virtual std::expected<void, std::string> evaluate(std::string_view label, const std::string& script,
                                                    ScriptDone done) = 0;

  // Calls `done` once on the UI thread after the tasks the page had already queued have run (a form
  // submission is one): what they started is known by then. Refused when there is no such view.
  virtual std::expected<void, std::string> settle(std::string_view label, std::function<void()> done) = 0;

  // The main window's state: none when there is no main window.
  [[nodiscard]] virtual std::optional<bool> main_window_minimized() const = 0;
};

}  // namespace nivora::platform
