// Page bridge scripts: one listener registry, two transports.
#include "src/core/page_bridge.hpp"

#include <nlohmann/json.hpp>

namespace nivora {

namespace {

// Shared part: listeners, emit helpers and the fixed delivery entry. `send(cmd, args)` is defined
// by the transport and resolves to the reply object {ok, value | error}.
constexpr std::string_view kCommon = R"JS(
  const listeners = new Map();
  const deliver = (text) => {
    let message;
    try { message = JSON.parse(text); } catch { return; }
    const set = listeners.get(message.event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler(message.payload); } catch (error) { console.error(error); }
    }
  };
  const invoke = (cmd, args) => send(String(cmd), args ?? {}).then((reply) => {
    if (reply && reply.ok) return reply.value;
    throw reply ? reply.error : 'no reply';
  });
  const ipc = Object.freeze({
    label,
    invoke,
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(handler);
      return () => { set.delete(handler); };
    },
    emit: (event, payload) => invoke('event.emit', { event, payload: payload ?? null }).then(() => undefined),
    emitTo: (target, event, payload) =>
      invoke('event.emit_to', { label: target, event, payload: payload ?? null }).then(() => undefined),
  });
  Object.defineProperty(window, '__NIVORA_IPC__', { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, '__NIVORA_DELIVER__', { value: deliver, writable: false, configurable: false });
)JS";

// The handler's postMessage gives a promise of the reply text, parsed here into the object that
// invoke in kCommon unwraps. The bare return is legal only because page_bridge_script pastes this
// text into a function; when the handler is absent it ends that function, and the page gets no
// __NIVORA_IPC__ from it.
constexpr std::string_view kWebkitSend = R"JS(
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nivora;
  if (!handler) return;
  const send = (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args })).then((text) => JSON.parse(text));
)JS";

// The HTTP status is not looked at: success or failure must be in the JSON body, as {ok, value |
// error}. deliver is a const that kCommon declares further down; onmessage may name it because the
// browser calls it only after the script has run. onmessage hears only events without a type of
// their own, so the event's name travels inside the data.
constexpr std::string_view kHttpSend = R"JS(
  const send = async (cmd, args) => {
    const response = await fetch('/__nivora/invoke', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    });
    return response.json();
  };
  const source = new EventSource('/__nivora/events');
  source.onmessage = (event) => deliver(event.data);
)JS";

}  // namespace

std::string page_bridge_script(BridgeTransport transport, std::string_view label) {
  // A second run in the same page keeps the first bridge and its listeners; without this guard
  // defineProperty would throw, as the properties cannot be redefined.
  std::string script = "(() => {\n  if (window.__NIVORA_IPC__) return;\n  const label = ";
  // dump makes a quoted and escaped string, so the label a"b becomes "a\"b" and cannot end the
  // literal early. It throws if the label is not valid UTF-8.
  script += nlohmann::json(std::string(label)).dump();
  script += ";\n";
  // The transport goes first so that its early return can skip the definitions in kCommon.
  script += transport == BridgeTransport::webkit_message_handler ? kWebkitSend : kHttpSend;
  script += kCommon;
  script += "})();\n";
  return script;
}

// The bridge must be defined by the time start runs: at once in a loaded page, at DOMContentLoaded
// otherwise. Without it only the flag is set.
std::string e2e_probe_script() {
  return R"JS((() => {
  // The pages offer their end-to-end test hooks only when this flag is set.
  window.__NIVORA_E2E__ = true;
  const start = () => {
    const ipc = window.__NIVORA_IPC__;
    if (!ipc) return;
    const report = (result) => ipc.emit('e2e://gtk-ready', {
      label: ipc.label, href: location.href, profile: window.__NIVORA_PROFILE__ ?? null, ...result });
    const probe = () => ipc.invoke('app_launched_by_autostart').then(
      (value) => report({ value }), (error) => report({ error: String(error) }));
    ipc.listen('e2e://probe', probe);
    // What the window draws, for the end-to-end tests: the style sheets, the viewport, the screen, and
    // the place and computed style of elements by selector or by their text; `log` goes to the console.
    ipc.listen('e2e://inspect', (request) => {
      request = request || {};
      if (typeof request.log === 'string') console.warn(request.log);
      const describe = (element) => {
        if (!element) return null;
        // A link that wraps has one box per line: the first is where a click lands on its text.
        const box = element.getClientRects()[0] || element.getBoundingClientRect();
        const style = getComputedStyle(element);
        return { x: box.x, y: box.y, width: box.width, height: box.height, display: style.display,
          backgroundColor: style.backgroundColor, fontFamily: style.fontFamily,
          label: element.getAttribute('aria-label'), text: (element.textContent || '').trim().slice(0, 200),
          // What a field holds (typed keys reach the page after the typing tool returns).
          value: typeof element.value === 'string' ? element.value.slice(0, 200) : null };
      };
      const byText = (text) => [...document.querySelectorAll('button, a, [role="button"]')]
        .find((element) => (element.textContent || '').trim() === text);
      const sheets = [...document.querySelectorAll('link[rel="stylesheet"], style')].map((node) => {
        let rules = null;
        try { rules = node.sheet ? node.sheet.cssRules.length : null; } catch (error) { rules = String(error); }
        return { kind: node.tagName.toLowerCase(), href: node.href || null, rules };
      });
      const screen = document.querySelector('[data-screen]');
      ipc.emit('e2e://inspected', {
        id: request.id ?? null, label: ipc.label, href: location.href, sheets,
        viewport: { width: innerWidth, height: innerHeight },
        screen: screen ? screen.getAttribute('data-screen') : null,
        elements: Object.fromEntries((request.selectors || []).map((s) => [s, describe(document.querySelector(s))])),
        texts: Object.fromEntries((request.texts || []).map((t) => [t, describe(byText(t))])),
      });
    });
    probe();
  };
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', start); else start();
})();
)JS";
}

}  // namespace nivora
