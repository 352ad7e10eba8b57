// The desktop shell around the main window: the floating panel with its launch splash and its menu,
// the hand-over between the main window and the panel, the tray icon, and their page commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/core_services/launch.hpp"
#include "src/desktop/panel_geometry.hpp"
#include "src/desktop/panel_prefs.hpp"
#include "src/platform/screen.hpp"
#include "src/platform/shell.hpp"
#include "src/platform/tray.hpp"

namespace nivora {
class App;
}

namespace nivora::desktop {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPanelLabel = "floating-panel";
inline constexpr std::string_view kMenuLabel = "panel-menu";
inline constexpr std::string_view kTrayId = "nivora-tray";
inline constexpr std::string_view kPanelMissing = "окно панели не найдено";
inline constexpr std::string_view kNoMonitors = "нет мониторов";
// The main page's first frames come first (they are drawn well within this after the show); the
// panel's web process starts right after them, so that a hand-over a moment later only shows it.
inline constexpr std::chrono::milliseconds kPanelPrepareDelay{250};

// Sleeping and the monotonic clock of the placement sequences, injectable so that tests run at once.
struct DesktopTiming {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> now_ms;
};
[[nodiscard]] DesktopTiming real_desktop_timing();

struct DesktopServices {
  std::shared_ptr<PanelPrefsStore> prefs;
  std::shared_ptr<platform::Tray> tray;      // none: no tray
  std::shared_ptr<platform::Screen> screen;  // the pointer for the menu's outside-click watcher
  DesktopTiming timing;
  core_services::LaunchFlags* flags = nullptr;
  // How long after the main window first shows the panel's window and page are built, hidden, so
  // that the first hand-over only shows them; none: built when first needed.
  std::optional<std::chrono::milliseconds> panel_prepare_delay;
};

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  Desktop(App& app, DesktopServices services);

  // ---- the floating panel ----
  // Creates `floating-panel` (hidden) unless it exists; true when this call created it.
  std::expected<bool, std::string> create_floating_panel();
  std::expected<void, std::string> show_floating_panel();
  // Builds `floating-panel` hidden at its home place unless it exists (its page starts loading).
  void prepare_floating_panel();
  // After the main window first shows: waits `panel_prepare_delay`, then prepares the panel (once).
  void schedule_panel_prepare();
  std::expected<void, std::string> resize_floating_panel(double width, double height);
  // The rectangles the panel's page draws opaque (CSS pixels of the page, [{x, y, width, height}]): without
  // a compositor the window shows only them. Not a list (an older page): the window keeps its inset body.
  void set_panel_opaque_parts(double width, double height, const Json& parts);
  std::expected<void, std::string> finish_panel_move();
  std::expected<void, std::string> hide_panel();
  void set_activatable(bool active);
  void set_capture_visibility(bool visible);
  [[nodiscard]] PanelPrefs prefs() { return services_.prefs->load(); }

  // ---- the launch ----
  std::expected<void, std::string> show_launch_splash();
  [[nodiscard]] nlohmann::json launch_state();
  [[nodiscard]] nlohmann::json launch_probe();
  std::expected<nlohmann::json, std::string> panel_probe_rect();
  [[nodiscard]] bool panel_is_up();

  // ---- the panel menu ----
  std::expected<nlohmann::json, std::string> open_menu(nlohmann::json state);
  std::expected<void, std::string> resize_menu(double width, double height, std::uint64_t generation);
  void dismiss_menu();
  void close_panel_menu();
  [[nodiscard]] nlohmann::json menu_pull();
  std::expected<nlohmann::json, std::string> menu_probe();
  std::expected<nlohmann::json, std::string> popover_side_reply();

  // ---- the main window ----
  void hand_over_main_to_panel();
  std::expected<void, std::string> hide_main();
  // The hand-over's thread: the main window's picture shrinks from `from` into `to` and fades out.
  void run_handover_transition(const platform::WindowFrame& from, const platform::WindowFrame& to);

  // ---- the tray ----
  // Builds the tray icon with the labels of the current language; no tray host is traced, not fatal.
  void create_tray();
  void update_tray();
  void on_tray_item(const std::string& id);

  // ---- geometry helpers over the shell (public for the tests) ----
  std::expected<PanelGeometry, std::string> work_area(std::string_view label);
  void set_window_pos_raw(std::string_view label, double scale, const Rect& frame);
  void set_panel_frame(std::string_view label, double scale, const Rect& frame);
  void animate_panel_frame(std::string_view label, double scale, Point from, Point to, double duration_ms,
                           bool ease_out);

 private:
  struct MenuRecord {
    nlohmann::json state;
    Rect body;
    Rect area;
    double scale = 1.0;
    std::uint64_t generation = 0;
    bool above = false;
    bool pin_right = false;
    // The window size the menu page last reported for this opening; none until its first report.
    std::optional<std::pair<double, double>> size;
  };

  [[nodiscard]] bool window_exists(std::string_view label);
  [[nodiscard]] std::optional<bool> window_visible(std::string_view label);
  bool show(std::string_view label);
  bool hide(std::string_view label);
  void keep_on_top(std::string_view label);
  std::expected<void, std::string> create_panel_window(std::string_view label, std::string_view page);
  void place_panel_centered();
  void place_new_panel();  // a panel window that never showed yet: at its home place, its own size
  [[nodiscard]] std::optional<MenuRecord> menu_record();
  [[nodiscard]] bool menu_is(std::uint64_t generation);
  // The panel's frame has just been set to `frame`: an open menu is placed again against it.
  void follow_panel_with_menu(const PanelGeometry& g, const Rect& frame);
  static void watch_menu_clicks(const std::weak_ptr<Desktop>& weak, std::uint64_t generation);
  [[nodiscard]] bool cursor_in_window(std::string_view label, const platform::PixelPoint& cursor);
  [[nodiscard]] static nlohmann::json menu_payload(const MenuRecord& record);
  void sleep(std::chrono::milliseconds duration) const;

  App& app_;
  DesktopServices services_;
  std::mutex geometry_lock_;      // one placement sequence at a time
  std::mutex panel_create_lock_;  // the check and the creation of the panel's window go together
  std::atomic<bool> panel_prepare_scheduled_{false};
  PanelAnchor anchor_;
  std::mutex menu_mutex_;
  std::optional<MenuRecord> menu_;
  // One placement of the menu window at a time (a size report, or the panel's frame changing), so the
  // last frame set is the one of the newest panel body. Taken before `menu_mutex_`, never under it.
  std::mutex menu_place_lock_;
  std::atomic<std::uint64_t> menu_generation_{0};
  std::atomic<bool> tray_created_{false};
  // The latest frame request per window: an older request still checking its frame gives way to it.
  std::mutex frame_requests_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> frame_requests_;
};

// Registers the desktop shell's commands and hooks on the application with the given services; the
// overload without services uses the platform's (the tray and the screen of `app.services()`).
std::shared_ptr<Desktop> register_desktop(App& app, DesktopServices services);
void register_desktop(App& app);

}  // namespace nivora::desktop
