// Detached start on Linux: a double fork into a new session, optionally moved into a transient
// scope of the systemd user manager before the program is executed.
//
// The grandchild waits on a pipe until the parent has placed it (or given up), so a program is
// never running outside the scope it was asked to break away into. Between fork and exec only
// async-signal-safe calls are made: everything else is prepared before the first fork.
#include "src/platform/detached_launcher.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace nivora::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kScopeCallTimeoutMs = 2000;

std::string errno_text(int error) { return std::strerror(error); }

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false at an earlier end of the pipe.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The grandchild: waits for the parent's go, then becomes the program. Never returns.
[[noreturn]] void become_program(char* const* argv, int go_read, int report_write) {
  char go = 0;
  ssize_t got;
  do {
    got = ::read(go_read, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) _exit(127);  // the parent gave up on this start
  ::close(go_read);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  // Nothing of the application's open files reaches the program; the report pipe closes on exec.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report_write) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(argv[0], argv, environ);
  const int error = errno;
  write_all(report_write, &error, sizeof error);
  _exit(127);
}

// Asks the systemd user manager to put `pid` into a new transient scope.
std::expected<void, std::string> move_into_scope(const fs::path& manager_socket, std::uint32_t pid) {
  GError* error = nullptr;
  const std::string address = "unix:path=" + manager_socket.string();
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string text = error != nullptr ? error->message : "no connection";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("systemd user manager: " + text);
  }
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
  g_object_unref(connection);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "no reply";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("systemd scope: " + text);
  }
  g_variant_unref(reply);
  return {};
}

class LinuxDetachedLauncher final : public DetachedLauncher {
 public:
  std::expected<std::uint32_t, std::string> launch(const std::vector<std::string>& argv,
                                                   Breakaway breakaway) override {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected(std::string("no program path"));
    fs::path manager_socket;
    if (breakaway == Breakaway::own_scope) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::error_code ec;
      if (runtime == nullptr || runtime[0] != '/' ||
          !fs::exists(manager_socket = fs::path(runtime) / "systemd" / "private", ec)) {
        return std::unexpected(std::string("no systemd user manager"));
      }
    }
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (auto& arg : copies) args.push_back(arg.data());
    args.push_back(nullptr);

    int go_pipe[2];
    int report_pipe[2];
    if (::pipe2(go_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd go_read{go_pipe[0]}, go_write{go_pipe[1]};
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd report_read{report_pipe[0]}, report_write{report_pipe[1]};

    const pid_t first = ::fork();
    if (first < 0) return std::unexpected(errno_text(errno));
    if (first == 0) {
      ::close(go_pipe[1]);
      ::close(report_pipe[0]);
      ::setsid();  // out of the application's session and process group
      const pid_t second = ::fork();
      if (second < 0) {
        const std::int32_t failed = -errno;
        write_all(report_pipe[1], &failed, sizeof failed);
        _exit(1);
      }
      if (second == 0) become_program(args.data(), go_pipe[0], report_pipe[1]);
      const std::int32_t started = second;
      write_all(report_pipe[1], &started, sizeof started);
      _exit(0);
    }
    go_read.reset();
    report_write.reset();
    std::int32_t started = 0;
    const bool reported = read_exact(report_read.fd, &started, sizeof started);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!reported) return std::unexpected(std::string("the launcher process ended early"));
    if (started <= 0) return std::unexpected(errno_text(-started));
    const auto pid = static_cast<std::uint32_t>(started);

    if (breakaway == Breakaway::own_scope) {
      if (auto placed = move_into_scope(manager_socket, pid); !placed) {
        go_write.reset();  // the waiting grandchild ends without running the program
        return std::unexpected(placed.error());
      }
    }
    const char go = 1;
    if (!write_all(go_write.fd, &go, 1)) return std::unexpected(errno_text(errno));
    go_write.reset();
    // The report pipe closes at the exec; an errno before that is the exec's failure.
    std::int32_t exec_error = 0;
    if (read_exact(report_read.fd, &exec_error, sizeof exec_error)) return std::unexpected(errno_text(exec_error));
    return pid;
  }
};

}  // namespace

std::shared_ptr<DetachedLauncher> create_detached_launcher() { return std::make_shared<LinuxDetachedLauncher>(); }

}  // namespace nivora::platform
