// WebKit loads this module into every web process of the app's web context: it hands each console
// message of a page (script errors, refused style sheets, CSP reports) to the page's web view in the
// app's own process, which traces the messages of the app's pages.
#include <webkit2/webkit-web-extension.h>

#include "src/platform/linux/page_console_message.hpp"

namespace {

void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  GVariant* body = g_variant_new("(ussu)", static_cast<guint32>(webkit_console_message_get_level(message)),
                                 text != nullptr ? text : "", source != nullptr ? source : "",
                                 static_cast<guint32>(webkit_console_message_get_line(message)));
  // Both the variant and the message are floating: the send takes them.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(nivora::platform::kPageConsoleMessage, body),
                                       nullptr, nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
