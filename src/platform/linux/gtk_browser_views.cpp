// The in-app browser's WebKitGTK views: children of the main window's browser layer (a GtkOverlay),
// placed where the page reserves the column and parked outside the window's area when out of sight.
// Each is a plain browser with its own ephemeral website data in a web context of its own (the app's
// scheme is not registered there): no message handler, no downloads, no windows of its own, no
// permission, and the page scripts of the application live in an isolated script world.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/platform/linux/gtk_shell.hpp"
#include "tools/trace.hpp"

namespace nivora::platform {

namespace {

// The isolated world that the page-script library and every evaluation of ours run in.
constexpr const char* kPageScriptWorld = "nivora-page-script";

struct View {
  std::string label;
  WebKitWebView* web_view = nullptr;  // owned by the layer
  ViewRect rect;
  PageLoadHandler on_load;
  PageFailHandler on_fail;
  std::string target;  // the address the page is going to, until its load has finished
  bool visible = true;
};

class GtkBrowserViews final : public BrowserViews {
 public:
  explicit GtkBrowserViews(Shell& shell) : shell_(shell) {}

  bool exists(std::string_view label) const override { return views_.contains(std::string(label)); }

  std::expected<void, std::string> create(const BrowserViewSpec& spec) override {
    if (exists(spec.label)) return std::unexpected("view " + spec.label + " exists");
    GtkWidget* layer = gtk_shell_browser_layer(shell_);
    if (layer == nullptr) return std::unexpected(std::string("no main window"));
    connect_layer(layer);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new_for_world(
        spec.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kPageScriptWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // A context of its own keeps these views away from the app's scheme and its pages' web process;
    // each view is ephemeral, so every chat has its own cookies and storage, and nothing is written.
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", browsing_context(),
                                                  "user-content-manager", content, "is-ephemeral", TRUE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(web_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto view = std::make_unique<View>();
    view->label = spec.label;
    view->web_view = web_view;
    view->rect = spec.rect;
    view->on_load = spec.on_load;
    view->on_fail = spec.on_fail;
    View* raw = view.get();
    g_signal_connect(web_view, "load-changed", G_CALLBACK(&GtkBrowserViews::on_load_changed), raw);
    g_signal_connect(web_view, "load-failed", G_CALLBACK(&GtkBrowserViews::on_load_failed), raw);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(&GtkBrowserViews::on_decide_policy), raw);
    g_signal_connect(web_view, "create", G_CALLBACK(&GtkBrowserViews::on_create), nullptr);
    g_signal_connect(web_view, "permission-request", G_CALLBACK(&GtkBrowserViews::on_permission_request), nullptr);
    g_signal_connect(web_view, "script-dialog", G_CALLBACK(&GtkBrowserViews::on_script_dialog), nullptr);
    g_signal_connect(web_view, "run-file-chooser", G_CALLBACK(&GtkBrowserViews::on_file_chooser), raw);
    g_signal_connect(web_view, "destroy", G_CALLBACK(&GtkBrowserViews::on_destroy), this);
    views_.emplace(spec.label, std::move(view));

    gtk_overlay_add_overlay(GTK_OVERLAY(layer), GTK_WIDGET(web_view));
    gtk_widget_show(GTK_WIDGET(web_view));
    load(*raw, spec.url);
    return {};
  }

  std::expected<void, std::string> navigate(std::string_view label, const std::string& url) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    load(*view, url);
    return {};
  }

  std::expected<void, std::string> set_bounds(std::string_view label, const ViewRect& rect) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    view->rect = rect;
    gtk_widget_queue_resize(GTK_WIDGET(view->web_view));
    return {};
  }

  std::expected<void, std::string> show(std::string_view label) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    view->visible = true;
    gtk_widget_show(GTK_WIDGET(view->web_view));
    return {};
  }

  std::expected<void, std::string> hide(std::string_view label) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    view->visible = false;
    gtk_widget_hide(GTK_WIDGET(view->web_view));
    return {};
  }

  std::expected<void, std::string> close(std::string_view label) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    // "destroy" removes it from the table.
    gtk_widget_destroy(GTK_WIDGET(view->web_view));
    return {};
  }

  std::expected<void, std::string> evaluate(std::string_view label, const std::string& script,
                                            ScriptDone done) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    auto* pending = new ScriptDone(std::move(done));
    webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), static_cast<gssize>(script.size()),
                                        kPageScriptWorld, nullptr, nullptr, &GtkBrowserViews::on_evaluated, pending);
    return {};
  }

  std::expected<void, std::string> settle(std::string_view label, std::function<void()> done) override {
    auto found = need(label);
    if (!found) return std::unexpected(found.error());
    View* view = *found;
    auto* pending = new std::function<void()>(std::move(done));
    static constexpr const char* kAfterQueuedTasks = "await new Promise((resolve) => setTimeout(resolve, 0));";
    webkit_web_view_call_async_javascript_function(view->web_view, kAfterQueuedTasks, -1, nullptr, kPageScriptWorld,
                                                   nullptr, nullptr, &GtkBrowserViews::on_settled, pending);
    return {};
  }

  std::optional<bool> main_window_minimized() const override {
    GtkWidget* window = gtk_shell_main_window(shell_);
    if (window == nullptr) return std::nullopt;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return false;
    return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

 private:
  View* find(std::string_view label) {
    auto it = views_.find(std::string(label));
    return it == views_.end() ? nullptr : it->second.get();
  }
  std::expected<View*, std::string> need(std::string_view label) {
    View* view = find(label);
    if (view == nullptr) return std::unexpected("view " + std::string(label) + " not found");
    return view;
  }

  // One web context for every in-app browser view, made at the first one.
  WebKitWebContext* browsing_context() {
    if (context_ == nullptr) {
      context_ = webkit_web_context_new();
      webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_WEB_BROWSER);
      g_signal_connect(context_, "download-started", G_CALLBACK(&GtkBrowserViews::on_download_started), nullptr);
    }
    return context_;
  }

  void connect_layer(GtkWidget* layer) {
    if (layer_ == layer) return;
    layer_ = layer;
    g_signal_connect(layer, "get-child-position", G_CALLBACK(&GtkBrowserViews::on_child_position), this);
  }

  static void load(View& view, const std::string& url) { webkit_web_view_load_uri(view.web_view, url.c_str()); }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkBrowserViews*>(data);
    for (const auto& [label, view] : self->views_) {
      if (GTK_WIDGET(view->web_view) != widget) continue;
      allocation->x = static_cast<int>(std::lround(view->rect.x));
      allocation->y = static_cast<int>(std::lround(view->rect.y));
      allocation->width = std::max(1, static_cast<int>(std::lround(view->rect.width)));
      allocation->height = std::max(1, static_cast<int>(std::lround(view->rect.height)));
      return TRUE;
    }
    return FALSE;
  }

  static void report_load(View& view, bool finished) {
    if (!view.on_load) return;
    const char* uri = webkit_web_view_get_uri(view.web_view);
    view.on_load(finished, uri != nullptr ? uri : "");
  }

  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED) report_load(*view, false);
    if (event == WEBKIT_LOAD_FINISHED) {
      // WebKit puts a blank page in place of an address it will not reach (a port it blocks) and
      // tells of no failure: the page did not load.
      const char* uri = webkit_web_view_get_uri(web_view);
      const std::string target = std::exchange(view->target, std::string());
      if (uri != nullptr && std::string_view(uri) == "about:blank" && !target.empty() &&
          !target.starts_with("about:") && view->on_fail) {
        view->on_fail(target, "браузер не ходит по этому адресу: порт или адрес закрыт для страниц");
      }
      report_load(*view, true);
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* view = static_cast<View*>(data);
    // A load that a newer one replaced did not fail: the newer one reports itself.
    if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      report_load(*view, true);
      return FALSE;
    }
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "ошибка загрузки";
    if (error != nullptr &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      reason = std::string(kDownloadRefused);
    }
    if (view->on_fail) view->on_fail(uri != nullptr ? uri : "", reason);
    view->target.clear();
    report_load(*view, true);
    // No error page of WebKit's own: its load would start and finish like a page that loaded, and the
    // tools answer the failure instead.
    return TRUE;
  }

  static std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

  // Which addresses a view may go to: the web's own and blank pages, and frames' data and blob
  // documents. Local files, the app's scheme and every other scheme stay shut, whoever asks.
  static bool allowed_target(const std::string& target) {
    const std::string scheme = target.substr(0, target.find(':'));
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
  }

  static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // What the view cannot show would become a download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    if (!allowed_target(target)) {
      tools::trace_note_line("agent-browser",
                             view->label + ": переход отклонён (" + target.substr(0, target.find(':')) + ")");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    // A navigation of the page marks it not loaded now, before the script that started it answers, so
    // the tools' load wait sees it; a jump inside the same document loads nothing.
    const char* current = webkit_web_view_get_uri(web_view);
    const bool same_document = current != nullptr && target.find('#') != std::string::npos &&
                               without_fragment(target) == without_fragment(current);
    if (!same_document) view->target = target;
    if (!same_document && view->on_load) view->on_load(false, target);
    return TRUE;
  }

  // No windows of their own: a pop-up is never made.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Alerts and confirmations would stop the page's scripts until someone answers; the agent answers no.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      default:
        break;
    }
    return TRUE;
  }

  // A file chooser opens only while the person sees the view; the agent puts files in with pageUpload.
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    const auto* view = static_cast<View*>(data);
    const bool seen = view->visible && view->rect.x > -1000 && view->rect.y > -1000;
    if (seen) return FALSE;
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    tools::trace_note_line("agent-browser", "скачивание отменено");
    webkit_download_cancel(download);
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkBrowserViews*>(data);
    for (auto it = self->views_.begin(); it != self->views_.end(); ++it) {
      if (GTK_WIDGET(it->second->web_view) == widget) {
        // The view's signals go before its record: nothing reaches a freed record afterwards.
        g_signal_handlers_disconnect_by_data(widget, it->second.get());
        self->views_.erase(it);
        return;
      }
    }
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      std::string message = error != nullptr ? error->message : "script failed";
      if (error != nullptr) g_error_free(error);
      (*done)(std::unexpected(std::move(message)));
      return;
    }
    std::string text = "null";
    if (!jsc_value_is_undefined(value)) {
      if (char* json = jsc_value_to_json(value, 0)) {
        text = json;
        g_free(json);
      }
    }
    g_object_unref(value);
    (*done)(std::move(text));
  }

  static void on_settled(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
      g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    (*done)();
  }

  Shell& shell_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* layer_ = nullptr;
  std::map<std::string, std::unique_ptr<View>> views_;
};

}  // namespace

std::shared_ptr<BrowserViews> create_gtk_browser_views(Shell& shell) {
  return std::make_shared<GtkBrowserViews>(shell);
}

}  // namespace nivora::platform
