// The console message the web process's extension sends to the app's web view: its name and layout.
#pragma once

namespace nivora::platform {

// A WebKitUserMessage with this name carries "(ussu)": the WebKitConsoleMessageLevel, the text, the
// source URL and the line.
inline constexpr const char* kPageConsoleMessage = "nivora-page-console";

// The folder next to the executable that holds the extension module, and only it.
inline constexpr const char* kWebExtensionsFolder = "webkit-extensions";

}  // namespace nivora::platform
