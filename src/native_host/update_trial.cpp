// The update guard: a pidfd for the watched start, inotify on the install root for the trial's end.
#include "src/native_host/update_trial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

extern char** environ;

namespace nivora::native_host {

namespace fs = std::filesystem;

namespace {

bool unsigned_text(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    value = std::stoull(text);
  } catch (...) {
    return false;
  }
  return value != 0 && value <= limit;
}

// The trial is still the one of the watched start.
bool still_on_trial(const auto_update::InstallRoot& root, const TrialWatch& watch) {
  const auto trial = root.trial();
  return trial && trial->version == watch.version && trial->started_by == watch.watched;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000 * 60 * 60));
}

// Whether the process behind `pidfd` ends before `deadline` (none: it may take as long as it takes).
bool ends_by(int pidfd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    pollfd wait{pidfd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, deadline ? milliseconds_until(*deadline) : -1);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Ends a start that did not come up in time: asked first, as a session's end asks, then killed. The
// pidfd names that very process, so a reused id is never signalled.
void end_hung_start(int pidfd, std::chrono::milliseconds grace) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0 &&
      ends_by(pidfd, std::chrono::steady_clock::now() + grace)) {
    return;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) (void)ends_by(pidfd, std::nullopt);
}

}  // namespace

std::optional<TrialWatch> parse_trial_arguments(const std::vector<std::string>& args) {
  if (args.size() < 6 || args[0] != auto_update::kTrialFlag || args[5] != "--") return std::nullopt;
  TrialWatch watch;
  std::uint64_t pid = 0;
  std::uint64_t start = 0;
  if (!unsigned_text(args[1], 0xFFFFFFFFull, pid) || !unsigned_text(args[2], UINT64_MAX, start)) return std::nullopt;
  watch.watched = auto_update::ProcessIdentity{static_cast<std::uint32_t>(pid), start};
  watch.root = args[3];
  watch.version = args[4];
  if (!watch.root.is_absolute() || !auto_update::safe_version_name(watch.version)) return std::nullopt;
  watch.relaunch.assign(args.begin() + 6, args.end());
  return watch;
}

bool relaunch_detached(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> copies{program.string()};
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The relaunched application gets the standard streams only, not the watcher's inotify descriptor.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed == 0;
}

int watch_update_trial(const TrialWatch& watch, const Relauncher& relaunch) {
  const auto_update::InstallRoot root(watch.root);
  // The trial's end shows as a change in the install root; watched before it is first looked at.
  const int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (changes >= 0 &&
      ::inotify_add_watch(changes, watch.root.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    ::close(changes);
    return 1;
  }
  // A process that is gone already, or whose id now belongs to another, has ended.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(watch.watched.pid), 0));
  if (pidfd >= 0 && auto_update::process_identity(watch.watched.pid) != watch.watched) {
    ::close(pidfd);
    pidfd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + watch.window_limit;
  bool out_of_time = false;
  while (pidfd >= 0 && still_on_trial(root, watch)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      out_of_time = true;
      break;
    }
    pollfd waits[2] = {{pidfd, POLLIN, 0}, {changes, POLLIN, 0}};
    const int wait = changes >= 0 ? milliseconds_until(deadline) : std::min(milliseconds_until(deadline), 1000);
    const int ready = ::poll(waits, changes >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno != EINTR) break;
    if ((waits[0].revents & POLLIN) != 0) {
      ::close(pidfd);
      pidfd = -1;
    }
    if (changes >= 0 && (waits[1].revents & POLLIN) != 0) {
      char events[4096];
      while (::read(changes, events, sizeof events) > 0) {
      }
    }
  }
  if (changes >= 0) ::close(changes);
  // The update came up, or its trial was taken over or ended otherwise: nothing to do.
  auto trial = root.trial();
  if (!trial || trial->version != watch.version || trial->started_by != watch.watched) {
    if (pidfd >= 0) ::close(pidfd);
    return 0;
  }
  // A start that hangs before its window would leave the user with none, and a second start would
  // only hand its request to it: it is ended, and the version before starts in its place.
  if (out_of_time && pidfd >= 0) end_hung_start(pidfd, watch.end_grace);
  if (pidfd >= 0) ::close(pidfd);
  // It may have come up at the last moment, before it was ended: then it is current, and starts again.
  trial = root.trial();
  if (trial && trial->version == watch.version && trial->started_by == watch.watched) {
    auto_update::fail_trial(
        root, *trial, out_of_time ? "она не открыла окна за отведённое время" : "она завершилась, не открыв окна");
  }
  return relaunch(watch.root / "current" / std::string(auto_update::kProgramName), watch.relaunch) ? 0 : 1;
}

}  // namespace nivora::native_host
