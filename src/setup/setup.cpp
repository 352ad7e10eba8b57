// The setup hook's steps, in their fixed order.
#include "src/setup/setup.hpp"

#include <system_error>
#include <thread>

#include "src/backend/setup.hpp"
#include "src/context/commands.hpp"
#include "src/core/app.hpp"
#include "src/core_services/device_ids.hpp"
#include "src/core_services/secrets.hpp"
#include "src/core_services/ui_locale.hpp"
#include "src/lifecycle/lifecycle.hpp"
#include "src/wake_word/commands.hpp"
#include "tools/os_version.hpp"
#include "tools/trace.hpp"

namespace nivora::core_services {

std::expected<void, std::string> setup_app(App& app, SetupOptions options) {
  LaunchFlags& flags = *options.flags;

  // 1. The start note.
  tools::trace_note_line("app", "started");
  // 2. The saved UI language, before anything shows a native text.
  load_ui_locale();
  // 3. Lifecycle bookkeeping: marker, previous-run verdict, process_start.
  lifecycle::lifecycle_start(app);
  // 4. The main-thread pulse; start-up goes on without it when its thread cannot be made.
  (void)spawn_trace_pulse(app.shell(), std::move(options.pulse_sleep));
  // 5. The device id (created on the first run).
  const std::string device_id = load_or_create_device_id();
  // 6. The backend client, registered as the managed BackendState; start-up stops without it.
  if (auto built = backend::setup_backend(
          app, backend::BackendSetup{device_id, secret_key_name("refresh-token"),
                                     [] {
                                       return current_ui_locale() == UiLocale::en ? backend::UiLanguage::english
                                                                                  : backend::UiLanguage::russian;
                                     },
                                     [] { return tools::os_version_string(); }, [] { return hardware_id(); }});
      !built) {
    return std::unexpected(built.error());
  }
  // 7. The "context-tracker" thread (foreground window); start-up goes on without it.
  if (auto tracker = context::start_context_tracker(app); !tracker) {
    tools::trace_note_line("context", "tracker not started: " + tracker.error());
  }
  // 8. The once-only screenshots folder tidy thread goes here once the tool runtime's tidy exists.
  // 9. An OAuth return link among the launch arguments goes to the mail connections.
  (void)app.handle_deep_link(app.launch().arguments);

  // 10. A start at login keeps the main window hidden: the launch is decided at once.
  if (launched_by_autostart(app.launch().arguments, flags)) {
    flags.clear_launch_pending();
    tools::trace_note_line("launch", "автозапуск: окно не показываю, жду в трее");
  }
  // 11. The launch watchdog, on every launch (after a start at login it finds nothing to do).
  try {
    std::thread([&shell = app.shell(), &flags, sleep = std::move(options.launch_sleep)] {
      launch_watchdog(shell, flags, sleep);
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("failed to spawn launch watchdog thread: ") + error.what());
  }
  // 12-13. The tray menu and icon come with the desktop shell; a tray that cannot be created (no
  //        tray host) is traced there and does not stop start-up.
  // 14. The wake word's running state from the saved settings; the detector starts when they say so.
  wake_word::start_wake_word(app);
  return {};
}

}  // namespace nivora::core_services
