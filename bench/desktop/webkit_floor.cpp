// The desktop start's reference: the least a WebKitGTK program does to show a page. One window with
// one web view, set up as the app sets up its own (no hardware acceleration, the same renderer), loads
// one static page (a heading and a line of text, no script) and shows the window once the page has
// loaded, as the app shows its main window once its page has decided. Whatever the app's start takes
// beyond this program's is the app's own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>webkit-floor</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;"
    "justify-content:center;font-family:system-ui,sans-serif\"><h1>Чем помочь?</h1>"
    "<p>Опишите задачу, и она будет выполнена на этом компьютере.</p></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  // The renderer the app chooses for its web processes on X11.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "webkit-floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_main();
  return 0;
}
