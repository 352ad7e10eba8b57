// The application: context, command layer, runtime, managed states and the page-call entry of every window.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "src/core/app_context.hpp"
#include "src/core/command_layer.hpp"
#include "src/core/runtime.hpp"
#include "src/platform/accessibility.hpp"
#include "src/platform/app_chooser.hpp"
#include "src/platform/audio_capture.hpp"
#include "src/platform/browser_views.hpp"
#include "src/platform/clipboard_files.hpp"
#include "src/platform/clipboard_text.hpp"
#include "src/platform/desktop_apps.hpp"
#include "src/platform/detached_launcher.hpp"
#include "src/platform/dialogs.hpp"
#include "src/platform/file_manager.hpp"
#include "src/platform/foreground_window.hpp"
#include "src/platform/input_injector.hpp"
#include "src/platform/notifier.hpp"
#include "src/platform/power.hpp"
#include "src/platform/screen.hpp"
#include "src/platform/secret_store.hpp"
#include "src/platform/shell.hpp"
#include "src/platform/tray.hpp"

namespace nivora {

// Managed states: one object per type, registered once, reached by type from commands and threads.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    const bool added = states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
    if (added) order_.emplace_back(typeid(T).name());
    return added;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

// Facts of this launch that commands read.
struct LaunchFacts {
  bool autostart = false;  // started with "--autostart"
  std::vector<std::string> arguments;
};

// What the OS provides besides the shell, injected at start-up (Linux implementations or fakes).
// Each subsystem adds the interfaces it needs here.
struct PlatformServices {
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::ClipboardFiles> clipboard_files;
  std::shared_ptr<platform::WindowSystem> windows;          // foreground window and top-level window list
  std::shared_ptr<platform::AppChooser> app_chooser;        // "open with": the desktop's program chooser
  std::shared_ptr<platform::ClipboardText> clipboard_text;  // the clipboard's text
  std::shared_ptr<platform::DetachedLauncher> launcher;     // companion programs that outlive the app
  std::shared_ptr<platform::Screen> screen;                 // monitors, DPI, pixels, pointer
  std::shared_ptr<platform::InputInjector> input;           // synthetic mouse and keyboard
  std::shared_ptr<platform::Accessibility> accessibility;   // other programs' accessibility trees
  std::shared_ptr<platform::Tray> tray;                     // the notification area's icon
  std::shared_ptr<platform::Power> power;                   // power source and sleep blocking
  std::shared_ptr<platform::Notifier> notifier;             // desktop notifications
  std::shared_ptr<platform::AudioCapture> audio;            // microphones and their capture
  std::shared_ptr<platform::BrowserViews> browser_views;    // the in-app browser's views in the main window
  std::shared_ptr<platform::DesktopApps> desktop_apps;      // desktop entries, content types, default programs
  std::shared_ptr<platform::FileManager> file_manager;      // "show in folder"
};

using EventSink = std::function<void(const std::optional<std::string>& label, std::string_view event, const Json&)>;

class App {
 public:
  App(AppContext context, platform::Shell& shell, LaunchFacts launch, PlatformServices services = {});
  ~App();

  // Every page call enters here: the grant check, the shell operations, then the command layer.
  void dispatch(platform::PageCall call);

  // Sends an event to every window (no label) or to one label, through every connected sink.
  void emit(const std::optional<std::string>& label, std::string_view event, const Json& payload);
  void add_event_sink(EventSink sink);
  // One message to a channel that a page passed as a command argument (`{"id": n}`): the event
  // `nivora://channel` with `{"id": n, "message": …}`, to the calling window only, in sending order.
  void send_to_channel(const std::string& window_label, const Json& channel, const Json& message);

  // What a second launch of the program does to this one.
  void on_second_instance(const std::vector<std::string>& arguments);
  // How the main window is brought to the front, on the UI thread; the core services set it so that
  // showing it also ends a pending launch. Without one the shell just shows the window.
  void set_main_window_opener(std::function<void()> open) { main_window_opener_ = std::move(open); }
  // Runs on the UI thread for a second launch without a deep link: answers true when it drew the
  // user's eye to the floating panel on screen instead (the main window then stays as it is).
  void set_second_instance_pulse(std::function<bool()> pulse) { second_instance_pulse_ = std::move(pulse); }
  // Deep links among launch arguments (the OAuth return): the handler answers true when it took one.
  void set_deep_link_handler(std::function<bool(const std::vector<std::string>&)> handler);
  bool handle_deep_link(const std::vector<std::string>& arguments);
  // Work that runs when the last live task has finished (the lifecycle calls them in the order added).
  void add_last_task_hook(std::function<void()> hook);
  void run_last_task_hooks();

  [[nodiscard]] const AppContext& context() const { return context_; }
  [[nodiscard]] CommandLayer& commands() { return commands_; }
  [[nodiscard]] Runtime& runtime() { return runtime_; }
  [[nodiscard]] StateRegistry& states() { return states_; }
  [[nodiscard]] platform::Shell& shell() { return shell_; }
  [[nodiscard]] const LaunchFacts& launch() const { return launch_; }
  [[nodiscard]] PlatformServices& services() { return services_; }

 private:
  void run_shell_operation(platform::PageCall& call);

  AppContext context_;
  platform::Shell& shell_;
  LaunchFacts launch_;
  PlatformServices services_;
  Runtime runtime_;
  CommandLayer commands_;
  StateRegistry states_;
  std::mutex sinks_mutex_;
  std::vector<EventSink> sinks_;
  std::function<void()> main_window_opener_;
  std::function<bool()> second_instance_pulse_;
  std::mutex hooks_mutex_;
  std::function<bool(const std::vector<std::string>&)> deep_link_handler_;
  std::vector<std::function<void()>> last_task_hooks_;
};

// The part of the application context the shell is built from.
[[nodiscard]] platform::ShellConfig shell_config(const AppContext& context);

// The commands served by the layer itself and by the native trace.
void register_core_commands(App& app);

}  // namespace nivora
