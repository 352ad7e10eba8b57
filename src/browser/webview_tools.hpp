// One browser_* tool call in the chat's in-app browser: the page functions run in the page, the waits
// for page loads, browser_wait's polling, file uploads and the advice for what this browser cannot do.
#pragma once

#include <expected>
#include <string>

#include "base/failure.hpp"
#include "src/browser/webview_browser.hpp"

namespace nivora::browser {

// The entry: `action` is the tool name without "browser_"; `from_agent` is false for the person's
// panel buttons. Blocks the calling thread; never on the UI thread.
std::expected<Json, base::Failure> webview_browser_tool(WebviewBrowserState& state, const std::string& chat_id,
                                                        const std::string& action, const Json& args, bool from_agent);

// Evaluates an expression in the page's isolated world and returns its JSON value; a value
// `{__error: text}` and a thrown exception become the failure text.
std::expected<Json, base::Failure> eval_in_agent_browser(WebviewBrowserState& state, const std::string& label,
                                                         const std::string& expression);
// Runs one function of the page-script library in the page.
std::expected<Json, base::Failure> call_page_function(WebviewBrowserState& state, const std::string& label,
                                                      const std::string& name, const Json& argument);
// `path` of an upload turned into the argument of pageUpload.
std::expected<Json, base::Failure> read_upload_file(const Json& args);
void mark_agent_activity(WebviewBrowserState& state, const std::string& chat_id);

inline constexpr std::uintmax_t kUploadLimitBytes = 8u * 1024u * 1024u;

}  // namespace nivora::browser
