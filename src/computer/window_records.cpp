// Window records: description, listing with the registry of seen ids, re-identification and focus.
#include "src/computer/window_records.hpp"

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/trace.hpp"

namespace nivora::computer {

// Turns the platform's record into the one the tools use, with bounds divided by scale: a window
// 1500 pixels wide at scale 1.5 becomes 1000. The scale must not be zero.
WindowInfo window_info(const platform::WindowInfo& window, double scale) {
  WindowInfo info;
  info.handle = window.handle;
  // Titles and executable names are whatever bytes the program set: invalid UTF-8 becomes U+FFFD.
  info.app = window.app_name.empty() ? std::string(platform::kUnknownAppName) : base::lossy_utf8(window.app_name);
  if (window.title) info.title = base::lossy_utf8(*window.title);
  info.bounds =
      Rect{window.bounds.x / scale, window.bounds.y / scale, window.bounds.width / scale, window.bounds.height / scale};
  info.window_id = window.window_id;
  info.pid = window.process_id;
  // The condition covers both tests: a window without a title or a tool window gets layer 1, the
  // rest 0. resolve_window_id accepts only layer 0 as a replacement for a lost window.
  info.layer = !window.title || window.tool_window ? 1 : 0;
  info.on_screen = !window.minimized;
  return info;
}

Json window_info_json(const WindowInfo& window) {
  return Json{{"window_id", window.window_id},
              {"app", window.app},
              {"title", window.title ? Json(*window.title) : Json(nullptr)},
              {"pid", window.pid},
              {"bounds", bounds_json(window.bounds)},
              {"layer", window.layer},
              {"on_screen", window.on_screen}};
}

std::string hex_id(std::uint64_t id) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes, so 24 are enough for any
  // 64-bit id.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

std::optional<WindowInfo> foreground_window_info(const Services& services) {
  const double scale = dpi_scale(services);
  if (services.windows == nullptr) return std::nullopt;
  auto front = services.windows->foreground_window();
  if (!front) return std::nullopt;
  return window_info(*front, scale);
}

std::vector<WindowInfo> enum_top_windows(const Services& services) {
  std::vector<WindowInfo> windows;
  const double scale = dpi_scale(services);
  if (services.windows == nullptr) return windows;
  tools::trace_step("windows: list");
  const auto listed = services.windows->top_windows();
  tools::trace_step("windows: " + std::to_string(listed.size()) + " described");
  for (const auto& window : listed) windows.push_back(window_info(window, scale));
  return windows;
}

// Goes from the 32-bit id the tools pass around back to the full handle. No window service and no
// match both give nullopt.
std::optional<std::uint64_t> hwnd_for_id(const Services& services, std::uint32_t window_id) {
  if (services.windows == nullptr) return std::nullopt;
  tools::trace_step("hwnd_for_id " + hex_id(window_id) + ": client list");
  for (const auto handle : services.windows->top_window_handles()) {
    // Only the low 32 bits are compared: handle 0x100000005 would answer to id 5. The first match
    // in the list wins.
    if (static_cast<std::uint32_t>(handle) == window_id) return handle;
  }
  return std::nullopt;
}

// Compares the full handle, unlike hwnd_for_id, and returns the platform's own record, with bounds
// not divided by the scale.
std::optional<platform::WindowInfo> describe_handle(const Services& services, std::uint64_t handle) {
  if (services.windows == nullptr) return std::nullopt;
  for (auto& window : services.windows->top_windows()) {
    if (window.handle == handle) return window;
  }
  return std::nullopt;
}

void WindowRegistry::record(std::span<const WindowInfo> windows) {
  std::lock_guard lock(mutex_);
  // The check runs before the new windows go in, so the map may pass kLimit until the next call,
  // but the windows just listed are always kept. Entries of closed windows stay until such a
  // clearing, which is what lets resolve_window_id recognise them.
  if (entries_.size() > kLimit) entries_.clear();
  for (const auto& w : windows) entries_[w.window_id] = Remembered{w.app, w.title, w.pid};
}

std::optional<WindowRegistry::Remembered> WindowRegistry::find(std::uint32_t window_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(window_id);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, made while the lock is held, so the caller's value survives a later clear or
  // overwrite.
  return it->second;
}

std::size_t WindowRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

WindowRegistry& window_registry() {
  // Created on the first call and shared by the whole process; initialisation of a local static is
  // thread-safe, and the registry's own mutex guards later use.
  static WindowRegistry registry;
  return registry;
}

// Listing through here rather than enum_top_windows is what makes an id known later, when its
// window has been recreated under another one.
std::vector<WindowInfo> window_list_entries(const Services& services, WindowRegistry& registry) {
  auto windows = enum_top_windows(services);
  registry.record(windows);
  return windows;
}

std::string window_not_found_message(std::uint32_t window_id) {
  return "Окно " + std::to_string(window_id) + " не найдено. Вызови list_windows заново: id меняются";
}

namespace {

// The one window among `candidates` that `keep` accepts, when there is exactly one.
template <class Keep>
std::optional<WindowInfo> single(const std::vector<WindowInfo>& candidates, Keep keep) {
  std::optional<WindowInfo> found;
  for (const auto& w : candidates) {
    if (!keep(w)) continue;
    // A second match makes the answer ambiguous, so none is returned rather than the first.
    if (found) return std::nullopt;
    found = w;
  }
  return found;
}

}  // namespace

// An id still in the list wins and carries no note. Otherwise the remembered app, title and pid
// are used to look for a single successor; an id never recorded, or no clear successor, gives the
// not-found failure.
std::expected<ResolvedWindow, base::Failure> resolve_window_id(std::uint32_t window_id,
                                                               std::span<const WindowInfo> listed,
                                                               const WindowRegistry& registry) {
  for (const auto& w : listed) {
    if (w.window_id == window_id) return ResolvedWindow{w, std::nullopt};
  }
  auto remembered = registry.find(window_id);
  if (!remembered) return std::unexpected(base::not_found(window_not_found_message(window_id)));
  std::vector<WindowInfo> candidates;
  for (const auto& w : listed) {
    if (w.layer == 0 && w.app == remembered->app) candidates.push_back(w);
  }
  std::optional<WindowInfo> match;
  if (remembered->title) {
    match = single(candidates,
                   [&](const WindowInfo& w) { return w.pid == remembered->pid && w.title == remembered->title; });
    // Without the pid this also finds a program that was restarted. If the remembered pid was 10
    // and two windows with the same title now have pids 30 and 40, the first pass finds none, this
    // one finds two, and the result is not found.
    if (!match) match = single(candidates, [&](const WindowInfo& w) { return w.title == remembered->title; });
  } else {
    // With no title to compare, the process must match and the window must not be minimised.
    match = single(candidates, [&](const WindowInfo& w) { return w.pid == remembered->pid && w.on_screen; });
  }
  if (!match) return std::unexpected(base::not_found(window_not_found_message(window_id)));
  std::string note = "Окно " + std::to_string(window_id) + " пересоздано программой; это то же окно «" +
                     match->title.value_or("") + "» (" + match->app + "), его новый id — " +
                     std::to_string(match->window_id) + ". Дальше используй новый id";
  return ResolvedWindow{*match, std::move(note)};
}

// Lists afresh, then resolves against that list. The note is set only when the id was replaced,
// and the failure text is dropped.
std::optional<ReidentifiedWindow> try_resolve_window_id(const Services& services, std::uint32_t window_id) {
  const auto listed = window_list_entries(services);
  auto resolved = resolve_window_id(window_id, listed);
  if (!resolved) return std::nullopt;
  return ReidentifiedWindow{resolved->window.window_id, std::move(resolved->note)};
}

// Tests the exact id and records nothing: a window recreated under a new id counts as closed here.
bool window_still_open(const Services& services, std::uint32_t window_id) {
  const auto listed = enum_top_windows(services);
  return std::ranges::any_of(listed, [&](const WindowInfo& w) { return w.window_id == window_id; });
}

// The caller must pass text already in lower case, since only the window's side is lowered. Empty
// text matches every window; otherwise a hit in either app or title is enough.
bool window_matches_text(std::string_view lower_text, const WindowInfo& window) {
  if (lower_text.empty()) return true;
  if (base::lower_text(window.app).find(lower_text) != std::string::npos) return true;
  return window.title && base::lower_text(*window.title).find(lower_text) != std::string::npos;
}

// Success means the window was found and the request made; the result of activate is not looked
// at, so it does not prove that the focus arrived. A missing window service already ends at the
// handle lookup, before the pointer is used.
std::expected<void, base::Failure> focus_window_sequence(const Services& services, const WindowInfo& window) {
  auto handle = hwnd_for_id(services, window.window_id);
  if (!handle) return std::unexpected(base::not_found(std::string(kWindowGone)));
  // One request restores a minimised window, raises it and hands it the focus.
  tools::trace_step("focus: _NET_ACTIVE_WINDOW");
  (void)services.windows->activate(*handle);
  tools::trace_step("focus: nap");
  // Gives the window manager a moment to act on the request before the caller goes on.
  services.wait(std::chrono::milliseconds(40));
  return {};
}

}  // namespace nivora::computer
