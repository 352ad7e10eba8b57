// Detached start on Linux: posix_spawn into a new session (the C library's vfork-like clone, so no
// copy of this large process's page tables), optionally moved into a transient scope of the systemd
// user manager right after the spawn.
//
// The program is this process's child until it ends or this process exits, so a thread reaps it:
// a program that ends early never stays behind as a zombie.
#include "src/platform/detached_launcher.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace nivora::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kScopeCallTimeoutMs = 2000;

std::string errno_text(int error) {
  return std::strerror(error);
}

// Waits for the child `pid` on a thread of its own; the thread ends with the child.
void reap_when_done(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the ended program stays a zombie until this process exits, which reaps nothing else.
  }
}

// Starts `argv` in a new session with null standard streams and none of this process's other files. The
// caller has it reaped (reap_when_done) once it has done with the pid.
std::expected<pid_t, std::string> spawn_in_new_session(char* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(errno_text(failed));
  return pid;
}

struct ConnectionUnref {
  void operator()(GDBusConnection* connection) const { g_object_unref(connection); }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;

std::string take_message(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// The systemd user manager's private bus, opened before anything is started.
std::expected<Connection, std::string> connect_to_manager(const fs::path& manager_socket) {
  GError* error = nullptr;
  const std::string address = "unix:path=" + manager_socket.string();
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
  if (connection == nullptr) return std::unexpected("systemd user manager: " + take_message(error, "no connection"));
  return Connection(connection);
}

// Asks the systemd user manager to put `pid` into a new transient scope.
std::expected<void, std::string> move_into_scope(GDBusConnection* connection, std::uint32_t pid) {
  GError* error = nullptr;
  const std::string unit = "nivora-watchdog-" + std::to_string(pid) + ".scope";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  GVariantBuilder pids;
  g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&pids, "u", pid);
  g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_builder_end(&pids));
  g_variant_builder_add(&properties, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  GVariant* reply = g_dbus_connection_call_sync(
      connection, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "StartTransientUnit",
      g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &properties, nullptr), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kScopeCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return std::unexpected("systemd scope: " + take_message(error, "no reply"));
  g_variant_unref(reply);
  return {};
}

class LinuxDetachedLauncher final : public DetachedLauncher {
 public:
  std::expected<std::uint32_t, std::string> launch(const std::vector<std::string>& argv, Breakaway breakaway) override {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected(std::string("no program path"));
    Connection manager;
    if (breakaway == Breakaway::own_scope) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::error_code ec;
      fs::path manager_socket;
      if (runtime == nullptr || runtime[0] != '/' ||
          !fs::exists(manager_socket = fs::path(runtime) / "systemd" / "private", ec)) {
        return std::unexpected(std::string("no systemd user manager"));
      }
      auto connected = connect_to_manager(manager_socket);
      if (!connected) return std::unexpected(connected.error());
      manager = std::move(*connected);
    }
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (auto& arg : copies) args.push_back(arg.data());
    args.push_back(nullptr);

    const auto spawned = spawn_in_new_session(args.data());
    if (!spawned) return std::unexpected(spawned.error());
    const auto pid = static_cast<std::uint32_t>(*spawned);
    // Nothing reaps the program before the scope is decided, so its pid cannot pass to another process
    // while it may still be killed here.
    if (manager) {
      if (auto placed = move_into_scope(manager.get(), pid); !placed) {
        // The manager refused it: this start is undone (the reaper collects it) and the caller decides.
        ::kill(*spawned, SIGKILL);
        reap_when_done(*spawned);
        return std::unexpected(placed.error());
      }
    }
    reap_when_done(*spawned);
    return pid;
  }
};

}  // namespace

std::shared_ptr<DetachedLauncher> create_detached_launcher() {
  return std::make_shared<LinuxDetachedLauncher>();
}

}  // namespace nivora::platform
