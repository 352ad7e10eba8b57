// The nivora executable: process start-up, the application builder and the event loop.
#include <linux/close_range.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "src/app/subsystems.hpp"
#include "src/app/test_mode.hpp"
#include "src/auto_update/auto_update.hpp"
#include "src/auto_update/outcome.hpp"
#include "src/core/app.hpp"
#include "src/core/assets.hpp"
#include "src/core/page_bridge.hpp"
#include "src/core_services/launch.hpp"
#include "src/lifecycle/panic_hook.hpp"
#include "src/lifecycle/signals.hpp"
#include "src/platform/deep_links.hpp"
#include "src/platform/dialogs_gtk.hpp"
#include "src/platform/linux/audio_module.hpp"
#include "src/platform/linux/gtk_shell.hpp"
#include "src/platform/secret_store_libsecret.hpp"
#include "src/platform/single_instance.hpp"
#include "src/setup/main_window_close.hpp"
#include "src/setup/setup.hpp"
#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/test_seams.hpp"
#include "tools/trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nivora;

constexpr std::string_view kRunProfile = "desktop";
// How long after the first window is on screen the page's start has settled, as a rule.
constexpr std::chrono::seconds kStartSettledAfter{5};

// Builds the context on its own thread with an 8 MiB stack, as the configuration may be deep; the
// caller does other start-up work (the display connection) until it joins.
class ContextBuild {
 public:
  ContextBuild() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u * 1024u * 1024u);
    const int created = pthread_create(
        &thread_, &attributes,
        [](void* data) -> void* {
          static_cast<ContextBuild*>(data)->result_ = generate_app_context(embedded_bundle());
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      std::exit(101);
    }
  }
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;
  ~ContextBuild() {
    if (!joined_) pthread_join(thread_, nullptr);
  }

  std::expected<AppContext, std::string> join() {
    pthread_join(thread_, nullptr);
    joined_ = true;
    return std::move(*result_);
  }

 private:
  pthread_t thread_{};
  bool joined_ = false;
  std::optional<std::expected<AppContext, std::string>> result_;
};

struct Options {
  bool autostart = false;
  std::optional<std::uint16_t> automation_port;
  std::optional<fs::path> automation_conn_file;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--autostart") {
      options.autostart = true;
    } else if (arg == "--automation-port" && i + 1 < argc) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port >= 0 && port <= 65535) options.automation_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--automation-conn-file" && i + 1 < argc) {
      options.automation_conn_file = fs::path(argv[++i]);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever this process was started with beyond its standard streams (a launcher's or a terminal's
  // descriptors) passes to no program it starts, the web engine's processes included.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The user's conversations, logs and settings are the user's alone: their folders are closed before
  // anything (the web view's storage among it) is written into them.
  tools::secure_private_folders();
  // After an update's exec this process still has its predecessor's children.
  auto_update::reap_inherited_children();
  lifecycle::install_panic_hook();
  tools::trace_note_line("app", std::string("профиль: ") + std::string(kRunProfile));
  if (tools::test_seams_built()) tools::trace_note_line("app", "сборка для тестов: тестовые переключатели действуют");
  // An install at exit leaves this marker so that the update does not start the app again.
  auto_update::remove_no_relaunch_marker();

  std::vector<std::string> arguments(argv, argv + argc);
  const Options options = read_options(argc, argv);
  const bool test_mode = std::getenv("NIVORA_E2E") != nullptr && options.automation_port.has_value();

  // The second launch's arguments go to the running instance, which acts on them on its UI thread.
  App* running_app = nullptr;
  std::mutex app_mutex;
  std::vector<std::vector<std::string>> early_launches;
  std::unique_ptr<platform::SingleInstance> instance;
  if (auto socket = platform::SingleInstance::default_socket_path()) {
    auto claimed = platform::SingleInstance::claim(*socket, arguments, [&](std::vector<std::string> second) {
      std::lock_guard lock(app_mutex);
      if (running_app != nullptr) {
        running_app->on_second_instance(second);
      } else {
        early_launches.push_back(std::move(second));
      }
    });
    if (claimed && claimed->first == platform::SingleInstance::Role::secondary) return 0;
    if (claimed) instance = std::move(claimed->second);
    if (!claimed) tools::trace_note_line("launch", "single instance недоступен: " + claimed.error());
  } else {
    tools::trace_note_line("launch", "single instance недоступен: " + socket.error());
  }

  platform::prepare_gtk_process();
  ContextBuild context_build;
  auto shell = platform::create_gtk_shell(argc, argv);
  if (!shell) {
    std::fprintf(stderr, "error while building NIVORA: %s\n", shell.error().c_str());
    return 1;
  }
  auto context = context_build.join();
  if (!context) {
    std::fprintf(stderr, "NIVORA: the generated application context failed during its creation: %s\n",
                 context.error().c_str());
    return 101;
  }
  // An installed update waiting for its first start runs in this process's place now, watched by a
  // guard, before any window exists (returns only when this version goes on).
  auto launcher = platform::create_detached_launcher();
  auto_update::start_update_if_due(context->config.version, arguments, launcher.get());

  // Work that waits until the launch has shown its first window, off the start's path (the PDF tools'
  // module loads at the first PDF command and the audio module at the microphone's first use, so that
  // their libraries are not resident in an app at rest).
  // First the deep links: the desktop starts this executable with nivora://… links (a running instance
  // gets them through the single-instance hand-over); xdg-mime is a slow shell script, so the registration
  // runs at a low priority; an app that quits before it finishes registers again at its next start.
  // Then, once the start has settled: the compressed assets it served to the web view hand their pages
  // back (a later request reads them again from the file's cached pages); and as the start allocates
  // and frees a great deal (the configuration, the assets' decompressed bodies, the first calls), the
  // allocator hands the free pages of its heaps back to the system, which it does not do by itself for
  // pages between live blocks.
  tools::spawn_named_thread("after-launch", [schemes = context->config.deep_link_schemes,
                                             product = context->config.product_name] {
    platform::wait_for_launch_shown([] { return !core_services::launch_flags().launch_pending(); },
                                    core_services::real_sleeper());
    const auto shown = std::chrono::steady_clock::now();
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);  // its xdg-mime children inherit it
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto folder = platform::user_applications_dir();
    if (!ec && folder) {
      if (auto registered = platform::register_url_schemes(*folder, product, exe, schemes); !registered) {
        tools::trace_note_line("deep-link", "регистрация схемы не удалась: " + registered.error());
      } else if (*registered) {
        tools::trace_note_line("deep-link", "схемы ссылок зарегистрированы");
      }
    }
    std::this_thread::sleep_until(shown + kStartSettledAfter);
    release_asset_pages(embedded_bundle().assets);
    ::malloc_trim(0);
  }).detach();

  PlatformServices services;
  services.secrets = platform::create_libsecret_store();
  services.dialogs = platform::create_gtk_dialogs(**shell);
  services.clipboard_files = platform::create_gtk_clipboard_files(**shell);
  services.windows = platform::create_x11_window_system();
  services.app_chooser = platform::create_gtk_app_chooser(**shell);
  services.clipboard_text = platform::create_gtk_clipboard_text(**shell);
  services.launcher = std::move(launcher);
  services.screen = platform::create_x11_screen();
  services.input = platform::create_x11_input();
  services.accessibility = platform::create_atspi_accessibility();
  services.tray = platform::create_appindicator_tray();
  services.power = platform::create_linux_power();
  services.notifier = platform::create_libnotify_notifier();
  services.audio = platform::make_module_audio_capture();
  services.browser_views = platform::create_gtk_browser_views(**shell);
  services.desktop_apps = platform::create_gio_desktop_apps();
  services.file_manager = platform::create_dbus_file_manager();
  App app(std::move(*context), **shell, LaunchFacts{options.autostart, arguments}, std::move(services));
  // The main page's load starts first: the web process starts and loads while the core registers its
  // subsystems and runs the setup hook below. The page's first command can only reach the core once the
  // loop runs, when all of that is done.
  std::vector<std::string> init_scripts{profile_init_script(kRunProfile)};
  if (test_mode) init_scripts.push_back(e2e_probe_script());
  auto built = (*shell)->build(shell_config(app.context()), std::move(init_scripts),
                               [&app](platform::PageCall call) { app.dispatch(std::move(call)); });
  if (!built) {
    std::fprintf(stderr, "error while building NIVORA: %s\n", built.error().c_str());
    return 1;
  }
  // The web engine may have put fault handlers of its own in front of ours: ours go back in front and
  // call them first, so a fault they own stays theirs.
  lifecycle::install_crash_handlers();

  register_core_commands(app);
  register_subsystems(app);
  core_services::install_main_window_close(app);

  std::unique_ptr<TestModeServer> test_server;
  if (test_mode) {
    auto started = TestModeServer::start(app, *options.automation_port);
    if (!started) {
      std::fprintf(stderr, "error while building NIVORA: %s\n", started.error().c_str());
      return 1;
    }
    test_server = std::move(*started);
    tools::trace_note_line("app", "тестовый режим на 127.0.0.1:" + std::to_string(test_server->port()));
  } else if (options.automation_port) {
    tools::trace_note_line("app", "порт автоматизации без NIVORA_E2E пропущен");
  }

  // Setup: the launch decision is the setup hook's (the page or the launch watchdog shows the window).
  if (auto setup = core_services::setup_app(app); !setup) {
    std::fprintf(stderr, "error encountered during setup hook: %s\n", setup.error().c_str());
    return 1;
  }
  // Test scripts learn the channel's address only now: a command they send finds the app set up
  // (the backend client, the lifecycle state), as a page's first command does.
  if (test_server && options.automation_conn_file) {
    if (auto written = test_server->write_connection_file(*options.automation_conn_file); !written) {
      std::fprintf(stderr, "error while building NIVORA: %s\n", written.error().c_str());
      return 1;
    }
  }
  {
    std::lock_guard lock(app_mutex);
    running_app = &app;
    for (const auto& launch : early_launches) app.on_second_instance(launch);
  }
  // A logout or shutdown (SIGTERM) leaves through the same way as the user's quit.
  lifecycle::route_terminate_signal(app);

  // The shell reports the exit request and the exit (the lifecycle records them) on its way out.
  const int code = (*shell)->run();
  {
    std::lock_guard lock(app_mutex);
    running_app = nullptr;
  }
  instance.reset();  // the next launch is a first one again
  // The process ends here: the watchdogs, the pools and the test channel run on detached threads
  // that may still reach the app and the shell, so nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
