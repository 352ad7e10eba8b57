// The scripts that give an app page its `window.__NIVORA_IPC__` transport before the page's own scripts run.
#pragma once

#include <string>
#include <string_view>

namespace nivora {

enum class BridgeTransport {
  webkit_message_handler,  // the desktop shell: script messages with replies, events delivered by the shell
  http,                    // test mode: fetch for commands, server-sent events for events
};

// The bridge for a window `label`. Events arrive as JSON text at the fixed `window.__NIVORA_DELIVER__`.
[[nodiscard]] std::string page_bridge_script(BridgeTransport transport, std::string_view label);

// Test mode only: on load and on the event "e2e://probe", the page calls `app_launched_by_autostart`
// and reports the answer as the event "e2e://gtk-ready", so a smoke test sees a real window round-trip.
[[nodiscard]] std::string e2e_probe_script();

}  // namespace nivora
