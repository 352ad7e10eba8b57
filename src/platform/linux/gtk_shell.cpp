// GTK3 + WebKitGTK shell: app scheme for the embedded assets, per-window script message handlers,
// events through a fixed page entry, navigation kept inside the app, microphone and crash hooks.
#include "src/platform/linux/gtk_shell.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <link.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/modules.hpp"
#include "src/core/app_context.hpp"
#include "src/core/command_layer.hpp"
#include "src/core/page_bridge.hpp"
#include "src/platform/linux/app_icon.hpp"
#include "src/platform/linux/dropped_files.hpp"
#include "src/platform/linux/interface_font.hpp"
#include "src/platform/linux/page_console_message.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::platform {

namespace {

// Owning pointer for GObjects.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct AppWindow {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool main = false;
  bool overlay = false;
  GtkWidget* host = nullptr;      // what holds the web view when not the window itself (the resize edges' overlay)
  std::vector<GtkWidget*> edges;  // the resize handles of an undecorated resizable window
  // The output shape without a compositor: an inset around the page's visible parts (logical pixels),
  // or rectangles given by the core (physical pixels); neither: the whole window.
  std::array<int, 4> uncomposited_inset{};
  std::vector<ShapeRect> uncomposited_rects;
  WebKitUserScript* compositing_script = nullptr;  // tells the page whether a compositor blends it
  GtkWidget* browser_layer = nullptr;   // main window: the layer that holds the page and the in-app browser views
  guint hang_timer = 0;                 // repeats the unresponsive report while the page stays hung
  bool terminating_for_reload = false;  // we ended a hung web process and reload when it is gone
  bool page_gone = false;               // its web process ended; loaded again by the next event of its own
};

class GtkShell;

// The pixels of a window read back from the X server.
class Picture final : public WindowPicture {
 public:
  explicit Picture(GdkPixbuf* owned) : pixels(owned) {}
  ~Picture() override { g_object_unref(pixels); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  GdkPixbuf* pixels;
};

// The hand-over's popup: the picture (and its reduced copy, drawn while the frame is small) scaled into
// a click-through window.
struct PicturePopup {
  GtkWidget* window = nullptr;
  GdkPixbuf* full = nullptr;
  GdkPixbuf* reduced = nullptr;
  double reduced_limit = 0;
  bool use_reduced = false;
  PicturePopup() = default;
  PicturePopup(const PicturePopup&) = delete;
  PicturePopup& operator=(const PicturePopup&) = delete;
  ~PicturePopup() {
    if (full != nullptr) g_object_unref(full);
    if (reduced != nullptr) g_object_unref(reduced);
  }
};

// The resize handles of an undecorated window: edge (or corner), cursor, and where it sits.
struct ResizeEdge {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign;
  GtkAlign valign;
};
constexpr int kEdgeThickness = 6;  // logical pixels along each side
constexpr int kCornerSize = 14;
constexpr ResizeEdge kResizeEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END},
};

struct MessageContext {
  GtkShell* shell;
  std::string label;
};

// WebKit reads it when the web context is made and its first web process starts.
constexpr const char* kDmabufRendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The dynamic loader binds each symbol a library needs by asking every loaded library in load order
// until one defines it. WebKit's speech voice data binds about 31,000 symbols to itself and loads
// behind most of WebKit's ~200 libraries, so that walk is a third of a web process's start (~30 ms
// here). Preloaded, it comes first: every symbol binds where it did, sooner. The executable links it
// first for the same reason (see its build file).
constexpr const char* kPreload = "LD_PRELOAD";
constexpr const char* kWebProcessLoadFirst = "libflite_cmu_time_awb.so.1";

// What this process set in its environment for WebKit's first processes, to leave again once they run.
struct WebProcessSwitches {
  bool renderer_switch = false;
  bool preload = false;
};

// Where the loader found a library this process has loaded; nothing when it has not loaded it (then
// WebKit's processes would not load it either) or the path cannot stand in LD_PRELOAD.
std::optional<std::string> loaded_library_path(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> path;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    std::string name = map->l_name;
    if (name.starts_with('/') && name.find_first_of(" :\t") == std::string::npos) path = std::move(name);
  }
  dlclose(handle);
  return path;
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(WebProcessSwitches switches) : switches_ours_(switches) {}

  std::expected<void, std::string> build(const ShellConfig& config, std::vector<std::string> init_scripts,
                                         PageCallHandler on_call) override {
    config_ = config;
    on_call_ = std::move(on_call);
    init_scripts_ = std::move(init_scripts);

    // Every window (and the tray) shows the application's icon; a build tree brings its own theme folder.
    if (auto folder = app_icon_theme_folder())
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder->c_str());
    gtk_window_set_default_icon_name(kAppIconName);
    WebKitWebContext* web_context = webkit_web_context_get_default();
    use_page_console_extension(web_context);
    const std::string& scheme = config_.app_scheme;
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // GDK follows the owner of the `_NET_WM_CM_S<screen>` selection (XFixes tells it when a compositor
    // takes or leaves it), which is what a compositor claims on X11.
    GdkScreen* screen = gdk_screen_get_default();
    composited_ = screen != nullptr && gdk_screen_is_composited(screen) != FALSE;
    if (screen != nullptr)
      g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkShell::on_composited_changed), this);
    read_interface_font();
    if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr)
      g_signal_connect(settings, "notify::gtk-font-name", G_CALLBACK(&GtkShell::on_font_changed), this);
    for (const auto& window : config_.windows) {
      if (!window.create_at_startup) continue;
      create_window(window);
    }
    // The programs the app starts later (their own web views among them) get the user's environment.
    if (switches_ours_.renderer_switch) g_unsetenv(kDmabufRendererSwitch);
    if (switches_ours_.preload) g_unsetenv(kPreload);
    return {};
  }

  int run() override {
    gtk_main();
    loop_ended_.store(true);
    report_run_event(RunEvent{RunEvent::Kind::exit, std::nullopt});
    return exit_code_;
  }

  void quit(int code) override {
    post_to_ui([this, code] { end_loop(code); });
  }

  void post_to_ui(std::function<void()> work) override { (void)try_post_to_ui(std::move(work)); }

  bool try_post_to_ui(std::function<void()> work) override {
    // Work queued after the loop has ended would never run.
    if (loop_ended_.load()) return false;
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  void emit(const std::optional<std::string>& label, std::string_view event, const Json& payload) override {
    Json message = {{"event", std::string(event)}, {"payload", payload}};
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    post_to_ui([this, label, text = std::move(text)] {
      for (auto& [name, window] : windows_) {
        if (label && *label != name) continue;
        if (window.page_gone) {
          // The page asks the core for its state when it has loaded: an event of its own loads it
          // again, one for every page finds no page.
          if (!label) continue;
          window.page_gone = false;
          webkit_web_view_reload(window.view);
          continue;
        }
        deliver(window, text);
      }
    });
  }

  bool show_window(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    gtk_widget_show_all(window->window);
    if (window->overlay) {
      // Shown over everything without taking the focus from the window the user works in.
      if (GdkWindow* gdk_window = gtk_widget_get_window(window->window)) gdk_window_raise(gdk_window);
      gdk_display_flush(gdk_display_get_default());
      return true;
    }
    gtk_window_present(GTK_WINDOW(window->window));
    return true;
  }

  bool hide_window(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    gtk_widget_hide(window->window);
    // The server has unmapped it when this returns (captures rely on that).
    if (window->overlay) gdk_display_sync(gdk_display_get_default());
    return true;
  }

  std::optional<bool> window_maximized(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(window->window)) != FALSE;
  }

  std::optional<bool> window_visible(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(window->window) != FALSE;
  }

  void set_webview_failure_handler(WebviewFailureHandler handler) override {
    webview_failure_handler_ = std::move(handler);
  }

  bool window_operation(std::string_view label, std::string_view operation) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    if (operation == "show") return show_window(label);
    if (operation == "minimize") {
      gtk_window_iconify(gtk_window);
    } else if (operation == "toggle_maximize") {
      if (gtk_window_is_maximized(gtk_window)) {
        gtk_window_unmaximize(gtk_window);
      } else {
        gtk_window_maximize(gtk_window);
      }
    } else if (operation == "close") {
      // The page's close control asks like the window's own close button: through "delete-event".
      gtk_window_close(gtk_window);
    } else if (operation == "start_dragging") {
      start_drag(gtk_window);
    } else if (operation == "unminimize") {
      gtk_window_deiconify(gtk_window);
    } else if (operation == "request_attention" || operation == "clear_attention") {
      // The urgency hint: the window manager marks the window (task bar, pager) until it is cleared.
      gtk_window_set_urgency_hint(gtk_window, operation == "request_attention" ? TRUE : FALSE);
    } else {
      return false;
    }
    return true;
  }

  // A frameless window that stays above the others, out of the task bar and the pager, and takes no
  // focus when it appears; transparent where its page is (an RGBA visual that a compositor blends over
  // the desktop).
  static void make_floating(GtkWindow* gtk_window, const std::string& title) {
    gtk_window_set_title(gtk_window, title.c_str());
    gtk_window_set_decorated(gtk_window, FALSE);
    gtk_window_set_resizable(gtk_window, FALSE);
    gtk_window_set_accept_focus(gtk_window, FALSE);
    gtk_window_set_focus_on_map(gtk_window, FALSE);
    gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
    gtk_window_set_skip_pager_hint(gtk_window, TRUE);
    gtk_window_set_keep_above(gtk_window, TRUE);
    GtkWidget* widget = GTK_WIDGET(gtk_window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  // An override-redirect (popup) window: the window manager neither frames, places, focuses nor lists
  // it, and it stays above the windows it manages.
  std::expected<void, std::string> create_overlay_window(const OverlayWindowSpec& spec) override {
    if (find(spec.label) != nullptr) return std::unexpected("window " + spec.label + " exists");
    AppWindow window;
    window.label = spec.label;
    window.overlay = true;
    window.window = gtk_window_new(GTK_WINDOW_POPUP);
    make_floating(GTK_WINDOW(window.window), spec.title);
    add_page(window, spec.label, spec.url, spec.init_scripts, true);
    windows_.emplace(spec.label, window);
    return {};
  }

  bool set_window_geometry(std::string_view label, std::int32_t x, std::int32_t y, std::uint32_t width,
                           std::uint32_t height) override {
    auto* window = find(label);
    if (window == nullptr || width == 0 || height == 0) return false;
    // GTK places windows in its own units: physical pixels divided by the display's scale factor.
    const int factor = std::max(1, gtk_widget_get_scale_factor(window->window));
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_widget_set_size_request(window->window, static_cast<int>(width / factor), static_cast<int>(height / factor));
    gtk_window_resize(gtk_window, static_cast<int>(width / factor), static_cast<int>(height / factor));
    gtk_window_move(gtk_window, x / factor, y / factor);
    return true;
  }

  std::expected<void, std::string> set_ignore_cursor_events(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return std::unexpected("window " + std::string(label) + " not found");
    gtk_widget_realize(window->window);
    // An empty input shape: every pointer event goes to the windows below.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window->window, nothing);
    cairo_region_destroy(nothing);
    return {};
  }

  std::expected<void, std::string> set_always_on_top(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return std::unexpected("window " + std::string(label) + " not found");
    gtk_window_set_keep_above(GTK_WINDOW(window->window), TRUE);
    if (GdkWindow* gdk_window = gtk_widget_get_window(window->window)) gdk_window_raise(gdk_window);
    return {};
  }

  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  bool compositing() override { return composited_; }

  bool set_uncomposited_shape(std::string_view label, std::vector<ShapeRect> rects) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    window->uncomposited_rects = std::move(rects);
    apply_shape(*window);
    return true;
  }

  std::shared_ptr<WindowPicture> picture_window(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr || !gtk_widget_get_mapped(window->window)) return nullptr;
    GdkWindow* gdk_window = gtk_widget_get_window(window->window);
    const int width = gdk_window_get_width(gdk_window);
    const int height = gdk_window_get_height(gdk_window);
    if (width < 1 || height < 1) return nullptr;
    // Read from the X server: under a compositor the window's own pixmap holds its full content.
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_window, 0, 0, width, height);
    if (pixels == nullptr) return nullptr;
    return std::make_shared<Picture>(pixels);
  }

  std::optional<std::uint64_t> open_picture_popup(std::shared_ptr<WindowPicture> picture, const WindowFrame& crop,
                                                  double reduced) override {
    auto* source = dynamic_cast<Picture*>(picture.get());
    if (source == nullptr || crop.width < 1 || crop.height < 1) return std::nullopt;
    const int full_w = gdk_pixbuf_get_width(source->pixels);
    const int full_h = gdk_pixbuf_get_height(source->pixels);
    const int x = std::clamp(crop.x, 0, full_w - 1);
    const int y = std::clamp(crop.y, 0, full_h - 1);
    const int w = std::min(static_cast<int>(crop.width), full_w - x);
    const int h = std::min(static_cast<int>(crop.height), full_h - y);
    auto popup = std::make_unique<PicturePopup>();
    popup->full = gdk_pixbuf_new_subpixbuf(source->pixels, x, y, w, h);
    popup->reduced = gdk_pixbuf_scale_simple(popup->full, std::max(static_cast<int>(reduced * w), 1),
                                             std::max(static_cast<int>(reduced * h), 1), GDK_INTERP_HYPER);
    popup->reduced_limit = reduced * w;
    popup->window = gtk_window_new(GTK_WINDOW_POPUP);
    make_floating(GTK_WINDOW(popup->window), "");
    gtk_widget_set_size_request(popup->window, 1, 1);
    g_signal_connect(popup->window, "draw", G_CALLBACK(&GtkShell::on_draw_picture), popup.get());
    gtk_widget_realize(popup->window);
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(popup->window, nothing);
    cairo_region_destroy(nothing);
    const std::uint64_t id = ++last_popup_;
    popups_.emplace(id, std::move(popup));
    return id;
  }

  void place_picture_popup(std::uint64_t id, const WindowFrame& frame, double opacity) override {
    auto it = popups_.find(id);
    if (it == popups_.end() || frame.width < 1 || frame.height < 1) return;
    GtkWidget* popup = it->second->window;
    const int factor = std::max(1, gtk_widget_get_scale_factor(popup));
    const int w = std::max(1, static_cast<int>(frame.width) / factor);
    const int h = std::max(1, static_cast<int>(frame.height) / factor);
    it->second->use_reduced = frame.width <= it->second->reduced_limit;
    gtk_widget_set_size_request(popup, w, h);
    gtk_window_resize(GTK_WINDOW(popup), w, h);
    // GTK moves a shown popup at once and resizes it later: one frame would stand at the new place with
    // the old size, past the screen's edges when the picture shrinks towards a corner. The X server gets
    // both in one request; GTK's own later request then asks for the same.
    if (GdkWindow* gdk_window = gtk_widget_get_window(popup); gdk_window != nullptr && gtk_widget_get_visible(popup))
      gdk_window_move_resize(gdk_window, frame.x / factor, frame.y / factor, w, h);
    gtk_window_move(GTK_WINDOW(popup), frame.x / factor, frame.y / factor);
    gtk_widget_set_opacity(popup, std::clamp(opacity, 0.0, 1.0));
    if (!gtk_widget_get_visible(popup)) gtk_widget_show(popup);
    gtk_widget_queue_draw(popup);
  }

  void close_picture_popup(std::uint64_t id) override {
    auto it = popups_.find(id);
    if (it == popups_.end()) return;
    gtk_widget_destroy(it->second->window);
    popups_.erase(it);
  }

  // A framed-less top-level window that the window manager keeps above the others and out of the task
  // bar; it neither takes the focus when it appears nor when clicked until the page asks for it.
  std::expected<void, std::string> create_panel_window(const PanelWindowSpec& spec) override {
    if (find(spec.label) != nullptr) return std::unexpected("window " + spec.label + " exists");
    AppWindow window;
    window.label = spec.label;
    window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    gtk_window_set_deletable(gtk_window, FALSE);
    gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
    make_floating(gtk_window, spec.title);
    // The user cannot close a panel window; the core hides it.
    g_signal_connect(window.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    add_page(window, spec.label, spec.url, {}, true);
    window.uncomposited_inset = spec.uncomposited_inset;
    connect_for_page(window.window, "size-allocate", G_CALLBACK(&GtkShell::on_shaped_window_allocated), spec.label);
    auto& placed = windows_.emplace(spec.label, window).first->second;
    apply_shape(placed);
    return {};
  }

  std::optional<WindowFrame> window_frame(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return std::nullopt;
    const int factor = std::max(1, gtk_widget_get_scale_factor(window->window));
    GdkWindow* gdk_window = gtk_widget_get_window(window->window);
    GdkRectangle frame{};
    if (gdk_window != nullptr && gtk_widget_get_mapped(window->window)) {
      gdk_window_get_frame_extents(gdk_window, &frame);
    } else {
      gtk_window_get_position(GTK_WINDOW(window->window), &frame.x, &frame.y);
      gtk_window_get_size(GTK_WINDOW(window->window), &frame.width, &frame.height);
    }
    return WindowFrame{frame.x * factor, frame.y * factor,
                       static_cast<std::uint32_t>(std::max(0, frame.width * factor)),
                       static_cast<std::uint32_t>(std::max(0, frame.height * factor))};
  }

  std::expected<std::optional<MonitorInfo>, std::string> window_monitor(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return std::unexpected("window " + std::string(label) + " not found");
    gtk_widget_realize(window->window);
    GdkWindow* gdk_window = gtk_widget_get_window(window->window);
    if (gdk_window == nullptr) return std::unexpected(std::string("window has no native surface"));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window);
    if (monitor == nullptr) return std::optional<MonitorInfo>{};
    return monitor_info(monitor);
  }

  std::optional<MonitorInfo> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    return monitor_info(monitor);
  }

  bool set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override {
    auto* window = find(label);
    if (window == nullptr || width == 0 || height == 0) return false;
    const auto factor = static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(window->window)));
    const int w = static_cast<int>(std::max<std::uint32_t>(1, width / factor));
    const int h = static_cast<int>(std::max<std::uint32_t>(1, height / factor));
    // The size request lets a window that the user cannot resize take any size the core gives it.
    gtk_widget_set_size_request(window->window, w, h);
    gtk_window_resize(GTK_WINDOW(window->window), w, h);
    return true;
  }

  bool set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    const int factor = std::max(1, gtk_widget_get_scale_factor(window->window));
    gtk_window_move(GTK_WINDOW(window->window), x / factor, y / factor);
    return true;
  }

  bool set_window_focusable(std::string_view label, bool focusable) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    gtk_window_set_accept_focus(GTK_WINDOW(window->window), focusable ? TRUE : FALSE);
    return true;
  }

  bool focus_window(std::string_view label) override {
    auto* window = find(label);
    if (window == nullptr) return false;
    gtk_window_present(GTK_WINDOW(window->window));
    return true;
  }

  // The main window's toplevel and its browser layer (UI thread); null when there is none.
  GtkWidget* main_toplevel() {
    auto* window = find("main");
    return window == nullptr ? nullptr : window->window;
  }
  GtkWidget* main_browser_layer() {
    auto* window = find("main");
    return window == nullptr ? nullptr : window->browser_layer;
  }

 private:
  static gboolean on_draw_picture(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* popup = static_cast<PicturePopup*>(data);
    GdkPixbuf* source = popup->use_reduced ? popup->reduced : popup->full;
    const double w = gtk_widget_get_allocated_width(widget);
    const double h = gtk_widget_get_allocated_height(widget);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_scale(cr, w / gdk_pixbuf_get_width(source), h / gdk_pixbuf_get_height(source));
    gdk_cairo_set_source_pixbuf(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    return TRUE;
  }

  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const bool composited = gdk_screen_is_composited(screen) != FALSE;
    if (composited == self->composited_) return;
    self->composited_ = composited;
    tools::trace_note_line("shell", composited ? "композитор появился" : "композитора нет");
    for (auto& [label, window] : self->windows_) {
      self->apply_shape(window);
      self->set_compositing_script(window);
    }
    self->emit(std::nullopt, "nivora://compositor", Json{{"composited", composited}});
    self->report_compositing(composited);
  }

  // The desktop's interface font, as the family it is drawn with (see interface_font.hpp).
  void read_interface_font() {
    gchar* setting = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr)
      g_object_get(settings, "gtk-font-name", &setting, nullptr);
    interface_font_sheet_ =
        interface_font_style_sheet(installed_font_family(font_setting_family(setting == nullptr ? "" : setting)));
    g_free(setting);
  }

  // GTK also tells of the setting when it is set again to the same font; the pages' styles are then left alone.
  static void on_font_changed(GtkSettings*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const std::string before = self->interface_font_sheet_;
    self->read_interface_font();
    if (self->interface_font_sheet_ == before) return;
    for (auto& [label, window] : self->windows_)
      if (window.content != nullptr) self->set_interface_font(window.content);
  }

  void set_interface_font(WebKitUserContentManager* content) {
    webkit_user_content_manager_remove_all_style_sheets(content);
    if (interface_font_sheet_.empty()) return;
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(interface_font_sheet_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  // The page reads the compositing state before its own scripts run (a reload included) and follows
  // `nivora://compositor` after that.
  void set_compositing_script(AppWindow& window) {
    if (window.compositing_script != nullptr) {
      webkit_user_content_manager_remove_script(window.content, window.compositing_script);
      webkit_user_script_unref(window.compositing_script);
    }
    const std::string source = std::string("window.__NIVORA_COMPOSITED__ = ") + (composited_ ? "true" : "false") + ";";
    window.compositing_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, window.compositing_script);
  }

  // Without a compositor a transparent pixel of an RGBA window shows black: the window is cut to the
  // parts its page draws opaque. With one, the whole window is blended and no shape is needed.
  void apply_shape(AppWindow& window) {
    const bool insets = std::ranges::any_of(window.uncomposited_inset, [](int v) { return v > 0; });
    if (composited_ || (!insets && window.uncomposited_rects.empty())) {
      gtk_widget_shape_combine_region(window.window, nullptr);
      return;
    }
    cairo_region_t* region = cairo_region_create();
    if (!window.uncomposited_rects.empty()) {
      const int factor = std::max(1, gtk_widget_get_scale_factor(window.window));
      for (const auto& r : window.uncomposited_rects) {
        const cairo_rectangle_int_t rect{r.x / factor, r.y / factor, std::max(1, r.width / factor),
                                         std::max(1, r.height / factor)};
        cairo_region_union_rectangle(region, &rect);
      }
    } else {
      int width = 0;
      int height = 0;
      gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
      const auto& [left, top, right, bottom] = window.uncomposited_inset;
      const cairo_rectangle_int_t body{left, top, std::max(1, width - left - right),
                                       std::max(1, height - top - bottom)};
      cairo_region_union_rectangle(region, &body);
    }
    gtk_widget_shape_combine_region(window.window, region);
    cairo_region_destroy(region);
  }

  static void on_shaped_window_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    if (AppWindow* window = context->shell->find(context->label); window != nullptr && !context->shell->composited_) {
      context->shell->apply_shape(*window);
    }
  }

  // An undecorated window the user may resize gets handles along its edges and corners, over its page:
  // each shows the resize cursor of its side and hands a press to the window manager's resize.
  void add_resize_edges(AppWindow& window) {
    auto* overlay = GTK_OVERLAY(window.host);
    for (const auto& edge : kResizeEdges) {
      GtkWidget* handle = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(handle), FALSE);
      gtk_widget_set_halign(handle, edge.halign);
      gtk_widget_set_valign(handle, edge.valign);
      const bool corner = edge.halign != GTK_ALIGN_FILL && edge.valign != GTK_ALIGN_FILL;
      gtk_widget_set_size_request(handle,
                                  edge.halign == GTK_ALIGN_FILL ? -1
                                  : corner                      ? kCornerSize
                                                                : kEdgeThickness,
                                  edge.valign == GTK_ALIGN_FILL ? -1
                                  : corner                      ? kCornerSize
                                                                : kEdgeThickness);
      g_object_set_data(G_OBJECT(handle), "nivora-edge", const_cast<ResizeEdge*>(&edge));
      g_signal_connect(
          handle, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
            const auto* e = static_cast<const ResizeEdge*>(g_object_get_data(G_OBJECT(widget), "nivora-edge"));
            GdkWindow* input =
                gtk_event_box_get_visible_window(GTK_EVENT_BOX(widget)) ? gtk_widget_get_window(widget) : nullptr;
            // An input-only event box keeps its own window among the children of its parent's.
            for (GList* child = gdk_window_peek_children(gtk_widget_get_parent_window(widget));
                 input == nullptr && child != nullptr; child = child->next) {
              gpointer owner = nullptr;
              gdk_window_get_user_data(GDK_WINDOW(child->data), &owner);
              if (owner == widget) input = GDK_WINDOW(child->data);
            }
            if (input == nullptr) input = gtk_widget_get_window(widget);
            GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), e->cursor);
            gdk_window_set_cursor(input, cursor);
            if (cursor != nullptr) g_object_unref(cursor);
          }),
          nullptr);
      g_signal_connect(
          handle, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer) -> gboolean {
            if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
            const auto* e = static_cast<const ResizeEdge*>(g_object_get_data(G_OBJECT(widget), "nivora-edge"));
            gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), e->edge,
                                         static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                         static_cast<gint>(event->y_root), event->time);
            return TRUE;
          }),
          nullptr);
      gtk_overlay_add_overlay(overlay, handle);
      window.edges.push_back(handle);
    }
    // A maximised or full-screen window has no edges to drag.
    connect_for_page(window.window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                       auto* context = static_cast<MessageContext*>(data);
                       AppWindow* self = context->shell->find(context->label);
                       if (self == nullptr) return FALSE;
                       const bool fixed =
                           (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
                       for (GtkWidget* handle : self->edges) gtk_widget_set_visible(handle, fixed ? FALSE : TRUE);
                       return FALSE;
                     }),
                     window.label);
  }

  // On the UI thread, once: the exit-requested event, the windows go, the loop ends (`run` reports
  // the exit event).
  void end_loop(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    report_run_event(RunEvent{RunEvent::Kind::exit_requested, code});
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, window] : windows) gtk_widget_destroy(window.window);
    gtk_main_quit();
  }

  static MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    return MonitorInfo{model != nullptr ? model : "",
                       area.x * factor,
                       area.y * factor,
                       static_cast<std::uint32_t>(std::max(0, area.width * factor)),
                       static_cast<std::uint32_t>(std::max(0, area.height * factor)),
                       static_cast<double>(factor)};
  }

  AppWindow* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }

  void create_window(const WindowConfig& config) {
    AppWindow window;
    window.label = config.label;
    window.main = config.label == "main";
    window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(gtk_window, config.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(gtk_window, config.resizable ? TRUE : FALSE);
    gtk_window_set_accept_focus(gtk_window, config.focus ? TRUE : FALSE);
    // A close request goes to the core's handler first; a window it leaves alone is hidden, never
    // destroyed, so that its page keeps its state.
    connect_for_page(window.window, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), config.label);

    const bool edges = config.resizable && !config.decorations;
    if (edges) {
      window.host = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(window.window), window.host);
      gtk_widget_show(window.host);
    }
    add_page(window, config.label, config.url, {}, false);
    if (edges) add_resize_edges(window);
    if (config.drag_drop) accept_file_drops(window.view, config.label);
    if (config.visible) gtk_widget_show_all(window.window);
    windows_.emplace(config.label, window);
  }

  // Connects `callback` to `signal` of `instance` with the context of the page `label`, which lives as
  // long as the handler.
  void connect_for_page(gpointer instance, const char* signal, GCallback callback, const std::string& label) {
    g_signal_connect_data(
        instance, signal, callback, new MessageContext{this, label},
        [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); }, GConnectFlags(0));
  }

  // The page's web view inside `window`: the app's init scripts, then `extra_scripts`, the page bridge
  // and its message handler, the app's navigation and permission policies.
  void add_page(AppWindow& window, const std::string& label, const std::string& page,
                const std::vector<std::string>& extra_scripts, bool transparent) {
    window.content = webkit_user_content_manager_new();
    for (const auto& script : init_scripts_) add_user_script(window.content, script);
    for (const auto& script : extra_scripts) add_user_script(window.content, script);
    set_compositing_script(window);
    set_interface_font(window.content);
    add_user_script(window.content, page_bridge_script(BridgeTransport::webkit_message_handler, label));
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content, "nivora", nullptr);
    connect_for_page(window.content, "script-message-with-reply-received::nivora",
                     G_CALLBACK(&GtkShell::on_script_message), label);

    // The floating panel's page starts in the main window's web process, and the panel menu's in the
    // panel's: the panel comes up at once after a hand-over, and the menu at its first opening, instead
    // of waiting for a web process of their own to start; the app keeps two processes less. The main
    // window and the panel get the health handling below, so a crash of that process brings both back
    // (WebKit then gives each a process of its own); the menu comes back with the next event of its own.
    // The control overlay's page shares the main window's process too: a process of its own stayed
    // (about 70 MB) for as long as the app ran after one use of the overlay.
    const AppWindow* related = label == "floating-panel" || label == "control-overlay" ? find("main")
                               : label == "panel-menu"                                 ? find("floating-panel")
                                                                                       : nullptr;
    window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", window.content,
                                               "related-view", related ? related->view : nullptr, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(window.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Accelerated compositing paints nothing on software-only X servers (Xvfb, many VMs); the pages are
    // light enough for WebKit's software path everywhere.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(window.view, &clear);
    }
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(window.view, "permission-request", G_CALLBACK(&GtkShell::on_permission_request), this);
    connect_for_page(window.view, "user-message-received", G_CALLBACK(&GtkShell::on_user_message), label);
    if (label == "main" || label == "floating-panel") {
      connect_for_page(window.view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), label);
      connect_for_page(window.view, "notify::is-web-process-responsive",
                       G_CALLBACK(&GtkShell::on_responsiveness_changed), label);
    } else if (related != nullptr) {
      connect_for_page(window.view, "web-process-terminated", G_CALLBACK(&GtkShell::on_shared_process_ended), label);
    }
    GtkWidget* container = window.host != nullptr ? window.host : window.window;
    if (window.main) {
      // The main window's page lies under a layer that also holds the chats' in-app browser views,
      // placed over the column the page reserves for them.
      window.browser_layer = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(window.browser_layer), GTK_WIDGET(window.view));
      gtk_container_add(GTK_CONTAINER(container), window.browser_layer);
      gtk_widget_show(window.browser_layer);
    } else {
      gtk_container_add(GTK_CONTAINER(container), GTK_WIDGET(window.view));
    }
    gtk_widget_show(GTK_WIDGET(window.view));
    give_hidden_page_its_size(window.window);
    const std::string url = config_.app_scheme + "://localhost/" + page;
    webkit_web_view_load_uri(window.view, url.c_str());
  }

  // GTK sizes a window's content only when the window is shown, and WebKit's page takes its viewport
  // from the web view's size: a page in a hidden window would lay out its first screen only after the
  // show, on the way to the window's first picture. Given the size the window shows at (its default
  // size) beforehand, the page can lay out while the window is being mapped.
  static void give_hidden_page_its_size(GtkWidget* window) {
    if (gtk_widget_get_visible(window)) return;
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
    if (width <= 0 || height <= 0) return;
    GtkAllocation allocation{0, 0, width, height};
    gtk_widget_size_allocate(window, &allocation);
  }

  // The web processes load the console extension from the folder next to the executable; without it
  // the pages work as before, their console just stays out of the trace.
  static void use_page_console_extension(WebKitWebContext* web_context) {
    std::error_code ec;
    const auto program = base::program_folder();
    const std::filesystem::path folder = (program ? *program : std::filesystem::path(".")) / kWebExtensionsFolder;
    if (!program || !std::filesystem::is_directory(folder, ec)) {
      tools::trace_note_line("webview", "консоль страниц не попадёт в трассу: нет папки " + folder.string());
      return;
    }
    webkit_web_context_set_web_extensions_directory(web_context, folder.c_str());
  }

  // One trace line per console message of an app page, with the window's label.
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kPageConsoleMessage) != 0) return FALSE;
    GVariant* body = webkit_user_message_get_parameters(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ussu)"))) return TRUE;
    auto* context = static_cast<MessageContext*>(data);
    // Pages of other origins (a web site in a browser view) keep their console to themselves.
    if (!context->shell->view_is_app_page(view)) return TRUE;
    guint32 level = 0;
    guint32 line = 0;
    const char* text = nullptr;
    const char* source = nullptr;
    g_variant_get(body, "(u&s&su)", &level, &text, &source, &line);
    static constexpr const char* kLevels[] = {"info", "log", "warning", "error", "debug"};
    const char* level_name = level < std::size(kLevels) ? kLevels[level] : "log";
    std::string note = "console " + context->label + " " + level_name;
    if (source != nullptr && *source != '\0') note += " (" + std::string(source) + ":" + std::to_string(line) + ")";
    note += ": ";
    note += text;
    tools::trace_note_command("webview", note);
    return TRUE;
  }

  static gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    if (!context->shell->close_handled(context->label)) gtk_widget_hide(widget);
    return TRUE;
  }

  static void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // Events go to a fixed function as a JSON text argument: nothing from outside becomes script text.
  static void deliver(AppWindow& window, const std::string& text) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "message", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        window.view, "if (window.__NIVORA_DELIVER__) window.__NIVORA_DELIVER__(message);", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool view_is_app_page(WebKitWebView* view) const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_origin(uri, config_.app_scheme);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    GtkShell* self = context->shell;
    AppWindow* window = self->find(context->label);
    PageCall call;
    call.window_label = context->label;
    // The sender is the window whose handler received the message; its page must still be ours.
    call.origin = window != nullptr && self->view_is_app_page(window->view) ? PageOrigin::app : PageOrigin::foreign;
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    Json message = text != nullptr ? Json::parse(text, nullptr, false) : Json();
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":false,"error":"bad message"})");
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      return TRUE;
    }
    call.name = message["cmd"].get<std::string>();
    call.args = message.contains("args") ? message["args"] : Json::object();
    webkit_script_message_reply_ref(reply);
    JSCContext* js_context = jsc_value_get_context(value);
    g_object_ref(js_context);
    call.reply = [self, reply, js_context](CommandReply result) {
      std::string answer_text = reply_envelope(result);
      self->post_to_ui([reply, js_context, answer_text = std::move(answer_text)] {
        JSCValue* answer_value = jsc_value_new_string(js_context, answer_text.c_str());
        webkit_script_message_reply_return_value(reply, answer_value);
        g_object_unref(answer_value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js_context);
      });
    };
    self->on_call_(std::move(call));
    return TRUE;
  }

  static gboolean on_scheme_request_impl(GtkShell* self, WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = self->config_.assets->resolve(path != nullptr ? path : "/");
    if (!response) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return TRUE;
    }
    auto* body = new std::string(std::move(response->body));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "nivora-body", body,
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    // WebKit takes the bare MIME type here: "text/css; charset=utf-8" is no CSS type to it, and it
    // refuses such a style sheet in strict mode. The full type with its charset goes in the headers.
    const std::string mime(mime_type_of(response->content_type));
    webkit_uri_scheme_response_set_content_type(reply, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    if (response->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    on_scheme_request_impl(static_cast<GtkShell*>(data), request);
  }

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target, self->config_.app_scheme)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Anything else leaves the app: links the user followed open in the user's browser.
    webkit_policy_decision_ignore(decision);
    const bool user_link = webkit_navigation_action_is_user_gesture(action) != FALSE;
    if (user_link &&
        (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))) {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        tools::trace_note_line("webview", std::string("ссылка не открылась: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
      }
    }
    (void)view;
    return TRUE;
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Only the microphone, only for the app's own pages; everything else keeps WebKit's handling.
    if (!webkit_user_media_permission_is_for_audio_device(media) ||
        webkit_user_media_permission_is_for_video_device(media)) {
      return FALSE;
    }
    if (!self->view_is_app_page(view)) return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
  }

  // Asks the health policy about a failure of `window`'s web process; true: reload the page.
  bool decide_reload(AppWindow& window, std::string_view kind) {
    return webview_failure_handler_ && webview_failure_handler_(window.label, kind);
  }

  static void stop_hang_timer(AppWindow& window) {
    if (window.hang_timer != 0) g_source_remove(window.hang_timer);
    window.hang_timer = 0;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    AppWindow* window = context->shell->find(context->label);
    if (window == nullptr) return;
    stop_hang_timer(*window);
    // Our own end of this window's hung page: its reload was decided when it was ended. The process
    // ended for the hung page of another window that shares it is this page's end as much as a crash.
    if (std::exchange(window->terminating_for_reload, false)) {
      webkit_web_view_reload(view);
      return;
    }
    const char* cause = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                             : "ended for another page";
    const bool reload = context->shell->decide_reload(*window, "render_process_exited");
    tools::trace_note_line("webview", "webview " + context->label + " упал (" + cause + "), " +
                                          (reload ? "перезагружаю" : "не перезагружаю"));
    if (reload) webkit_web_view_reload(view);
  }

  // A page without health rules of its own whose process ended with another page's: loaded again by
  // the next event sent to it alone (for the menu: the panel's page closing it as it mounts, or its
  // next opening), so a page that ends its process as it loads is never reloaded in a loop.
  static void on_shared_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    if (AppWindow* window = context->shell->find(context->label)) window->page_gone = true;
  }

  // One unresponsive report; a reload ends the hung web process first and reloads once it is gone.
  void report_unresponsive(AppWindow& window) {
    if (!decide_reload(window, "render_process_unresponsive")) return;
    stop_hang_timer(window);
    tools::trace_note_line("webview", "webview " + window.label + " завис, перезапускаю страницу");
    window.terminating_for_reload = true;
    webkit_web_view_terminate_web_process(window.view);
  }

  static void on_responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    AppWindow* window = context->shell->find(context->label);
    if (window == nullptr) return;
    if (webkit_web_view_get_is_web_process_responsive(view)) {
      stop_hang_timer(*window);
      return;
    }
    context->shell->report_unresponsive(*window);
    if (window->hang_timer == 0 && !window->terminating_for_reload) {
      window->hang_timer = g_timeout_add_seconds(kHangReportSeconds, &GtkShell::on_hang_tick, context);
    }
  }

  static gboolean on_hang_tick(gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    AppWindow* window = context->shell->find(context->label);
    if (window == nullptr) return G_SOURCE_REMOVE;
    // While this source runs it is not the window's to remove; it stays only when returned to.
    const guint self = std::exchange(window->hang_timer, 0);
    if (webkit_web_view_get_is_web_process_responsive(window->view)) return G_SOURCE_REMOVE;
    context->shell->report_unresponsive(*window);
    if (window->terminating_for_reload) return G_SOURCE_REMOVE;
    window->hang_timer = self;
    return G_SOURCE_CONTINUE;
  }

  // Files dragged from the desktop reach the page as "nivora://drag-drop" events of its window
  // ({type: "enter" | "over" | "leave"} while they hover, {type: "drop", paths} when dropped): only
  // local "file://" items of a "text/uri-list", handled before the web view would take the drop itself.
  static constexpr const char* kUriList = "text/uri-list";

  void accept_file_drops(WebKitWebView* view, const std::string& label) {
    connect_for_page(view, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), label);
    connect_for_page(view, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), label);
    connect_for_page(view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), label);
    connect_for_page(view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data_received), label);
  }

  static bool carries_files(GdkDragContext* context) {
    for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
      const bool uri_list = g_strcmp0(name, kUriList) == 0;
      g_free(name);
      if (uri_list) return true;
    }
    return false;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!carries_files(context)) return FALSE;
    auto* ctx = static_cast<MessageContext*>(data);
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    ctx->shell->emit(ctx->label, "nivora://drag-drop", Json{{"type", "over"}});
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    if (!carries_files(context)) return;
    auto* ctx = static_cast<MessageContext*>(data);
    ctx->shell->emit(ctx->label, "nivora://drag-drop", Json{{"type", "leave"}});
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!carries_files(context)) return FALSE;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                    guint, guint time, gpointer data) {
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
    const bool uri_list = g_strcmp0(target, kUriList) == 0;
    g_free(target);
    if (!uri_list) return;
    auto* ctx = static_cast<MessageContext*>(data);
    const gint length = gtk_selection_data_get_length(selection);
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
    const auto paths = (bytes == nullptr || length <= 0)
                           ? std::vector<std::string>{}
                           : local_paths_of_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
    ctx->shell->emit(ctx->label, "nivora://drag-drop", Json{{"type", "drop"}, {"paths", paths}});
    gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }

  static void start_drag(GtkWindow* window) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  }

  static constexpr guint kHangReportSeconds = 5;

  const WebProcessSwitches switches_ours_;
  ShellConfig config_;
  WebviewFailureHandler webview_failure_handler_;
  PageCallHandler on_call_;
  std::vector<std::string> init_scripts_;
  std::map<std::string, AppWindow> windows_;
  std::map<std::uint64_t, std::unique_ptr<PicturePopup>> popups_;
  std::uint64_t last_popup_ = 0;
  bool composited_ = false;           // UI thread only
  std::string interface_font_sheet_;  // UI thread only
  int exit_code_ = 0;
  bool exiting_ = false;  // UI thread only
  std::atomic<bool> loop_ended_{false};
  std::thread::id ui_thread_ = std::this_thread::get_id();  // gtk_init ran here; the loop runs here
};

}  // namespace

namespace {
// The switches this process set (not the user), so they leave again.
WebProcessSwitches switches_ours;
}  // namespace

void prepare_gtk_process() {
  // gtk_init would set the locale itself, while the application context may be parsed on another thread.
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
  // The pages never use accelerated compositing (see add_page), so WebKit's DMA-BUF renderer would
  // never draw them; without this switch its probe of the GL stack runs when the web context is made
  // and its first web process starts, on the way to the main page's load. A value the user set is kept.
  switches_ours.renderer_switch = g_getenv(kDmabufRendererSwitch) == nullptr;
  if (switches_ours.renderer_switch) g_setenv(kDmabufRendererSwitch, "1", TRUE);
  // A preload the user set is left as it is.
  if (g_getenv(kPreload) == nullptr) {
    if (auto path = loaded_library_path(kWebProcessLoadFirst)) {
      g_setenv(kPreload, path->c_str(), TRUE);
      switches_ours.preload = true;
    }
  }
}

GtkWidget* gtk_shell_main_window(Shell& shell) {
  auto* gtk = dynamic_cast<GtkShell*>(&shell);
  return gtk == nullptr ? nullptr : gtk->main_toplevel();
}

GtkWidget* gtk_shell_browser_layer(Shell& shell) {
  auto* gtk = dynamic_cast<GtkShell*>(&shell);
  return gtk == nullptr ? nullptr : gtk->main_browser_layer();
}

std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(int& argc, char**& argv) {
  // The pages' interface font is matched when the first window is made; fontconfig loads meanwhile.
  tools::spawn_named_thread("fontconfig", [] { load_font_configuration(); }).detach();
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("GTK could not open a display");
  return std::make_unique<GtkShell>(switches_ours);
}

}  // namespace nivora::platform
