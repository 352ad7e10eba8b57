// The office bridge's core side: the child, its reader thread, request ids, the reply wait and the recovery.
#include "src/office_bridge/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "base/staged_file.hpp"
#include "base/utf8.hpp"
#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/paths.hpp"
#include "tools/process.hpp"
#include "tools/system/program_locator.hpp"
#include "tools/system/text_util.hpp"
#include "tools/tool_reply.hpp"
#include "tools/trace.hpp"

extern char** environ;

namespace nivora::office_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScope = "com_bridge";
constexpr std::string_view kPoisoned = "Мост COM в несогласованном состоянии; повторите вызов";
constexpr std::string_view kNoFolder = "Не удалось создать каталог для моста COM";
constexpr std::string_view kNoStagedFile = "Мост записал файл не в свою скрытую папку";
constexpr std::string_view kNotRepeated =
    ". Мост перезапущен; операция не повторена, потому что могла выполниться частично: проверь документ и при "
    "необходимости повтори её";

// Lines from the child's standard output, handed from the reader thread to the waiting request.
class LineChannel {
 public:
  enum class Wait { line, timeout, closed };

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  Wait pop(Clock::time_point deadline, std::string& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; })) return Wait::timeout;
    if (lines_.empty()) return Wait::closed;
    out = std::move(lines_.front());
    lines_.pop_front();
    return Wait::line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// The reader thread's body: lines of the output through an 8 KiB buffer, until the output ends or a
// read fails; a line that is not UTF-8 ends it too.
void read_lines(int fd, const std::shared_ptr<LineChannel>& channel) {
  std::string pending;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    bool broken = false;
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!base::is_valid_utf8(line)) {
        broken = true;
        break;
      }
      channel->push(std::move(line));
    }
    if (broken) break;
  }
  ::close(fd);
  channel->close();
}

bool process_ended(int pidfd, pid_t pid) {
  if (pidfd >= 0) {
    pollfd probe{pidfd, POLLIN, 0};
    const int rc = ::poll(&probe, 1, 0);
    return rc != 0;  // readable once the process has ended; an error counts as unreadable state
  }
  return ::kill(pid, 0) != 0;
}

// LibreOffice's pipe is a socket in /tmp named after the bridge child ("nivora-office-<pid>-…"); a killed
// LibreOffice cannot remove it, so the bridge's own litter is removed once the child is gone.
void remove_office_pipes(pid_t pid) {
  const std::string prefix = "OSL_PIPE_" + std::to_string(::getuid()) + "_nivora-office-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(prefix) && it->is_socket(ignored)) fs::remove(it->path(), ignored);
  }
}

// Ends a child that is no longer in the slot, off the caller's thread: after `grace` (0: at once) its
// whole tree is killed when it has not ended by itself, it is reaped, and its work folder removed.
void finish_in_background(pid_t pid, int pidfd, fs::path workdir, std::chrono::milliseconds grace) {
  // Without a grace the group dies here, on the caller's thread: at the program's exit (the slot emptied
  // by the static bridge's destructor) a background thread would be cut off half-way, leaving the
  // LibreOffice of a killed child running. The child is not reaped yet, so the group is still its own.
  if (grace.count() == 0) ::kill(-pid, SIGKILL);
  auto body = [pid, pidfd, workdir = std::move(workdir), grace] {
    bool ended = false;
    if (grace.count() > 0 && pidfd >= 0) {
      pollfd probe{pidfd, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&probe, 1, static_cast<int>(grace.count()));
      } while (rc < 0 && errno == EINTR);
      ended = rc > 0;
    }
    // Killed before it is reaped, so the number can still be nobody else's. A child that ended by itself
    // may still leave members in its group: a LibreOffice whose launcher was killed lives on as an orphan
    // there, so the group goes too.
    if (!ended) {
      tools::kill_process_tree(static_cast<std::uint32_t>(pid));
    } else {
      ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    std::error_code ignored;
    if (!workdir.empty()) fs::remove_all(workdir, ignored);
    remove_office_pipes(pid);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    body();  // no thread to spare: done here
  }
}

}  // namespace

bool is_read_only_operation(std::string_view op) {
  static constexpr std::string_view kReadOnly[] = {"ping",        "word.docs",     "word.resolve", "word.read",
                                                   "excel.books", "excel.resolve", "excel.read"};
  for (auto name : kReadOnly) {
    if (name == op) return true;
  }
  return false;
}

struct Bridge::Process {
  pid_t pid = -1;
  int pidfd = -1;
  int input = -1;  // our end of the child's standard input (a socket, so a write never raises SIGPIPE)
  std::shared_ptr<LineChannel> replies = std::make_shared<LineChannel>();
  Clock::time_point last_reply_at;
  std::uint64_t next_id = 1;
  fs::path workdir;
  bool handed_off = false;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { end(std::chrono::milliseconds(0)); }

  // Closes the child's input and lets it go: it ends by itself within `grace`, or is killed with its tree.
  void end(std::chrono::milliseconds grace) {
    if (handed_off) return;
    handed_off = true;
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) finish_in_background(pid, pidfd, workdir, grace);
  }

  [[nodiscard]] bool ended() const { return process_ended(pidfd, pid); }
};

Bridge::Bridge(LaunchFactory launch, BridgeLimits limits) : launch_(std::move(launch)), limits_(std::move(limits)) {}

Bridge::~Bridge() = default;

std::expected<Json, RequestFailure> Bridge::request(Process& process, std::string_view op, const Json& args,
                                                    std::chrono::seconds limit) {
  const std::uint64_t id = process.next_id++;
  Json message = Json::object();
  message["id"] = id;
  message["op"] = std::string(op);
  message["args"] = args;
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const auto deadline = Clock::now() + limit;

  // The whole line or nothing counts: the child acts on complete lines only.
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(process.input, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd writable{process.input, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&writable, 1, static_cast<int>(left.count())) > 0) continue;
      return std::unexpected(
          RequestFailure{FailureKind::transport, "stdin моста: " + std::string(std::strerror(ETIMEDOUT))});
    }
    return std::unexpected(RequestFailure{FailureKind::transport, "stdin моста: " + std::string(std::strerror(errno))});
  }

  const auto timed_out = [&] {
    return RequestFailure{
        FailureKind::transport,
        base::timed_out("операция " + std::string(op) + " не ответила за " + std::to_string(limit.count()) + " с"),
        true};
  };
  for (;;) {
    if (Clock::now() >= deadline) return std::unexpected(timed_out());
    std::string reply_line;
    const auto waited = process.replies->pop(deadline, reply_line);
    if (waited == LineChannel::Wait::timeout) return std::unexpected(timed_out());
    if (waited == LineChannel::Wait::closed) {
      return std::unexpected(RequestFailure{FailureKind::transport, "процесс моста завершился", true});
    }
    Json reply = Json::parse(reply_line, nullptr, false);
    if (reply.is_discarded()) {
      tools::trace_note_line(kScope, "не JSON: " + std::string(base::utf8_prefix(reply_line, 200)));
      continue;
    }
    // Late replies to earlier requests and the reply to an unreadable line (id null) are dropped.
    if (!reply.is_object()) continue;
    auto reply_id = reply.find("id");
    if (reply_id == reply.end() || !reply_id->is_number_integer() || reply_id->is_number_float()) continue;
    if (reply_id->is_number_unsigned()
            ? reply_id->get<std::uint64_t>() != id
            : (reply_id->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(reply_id->get<std::int64_t>()) != id)) {
      continue;
    }
    process.last_reply_at = limits_.now();
    if (auto ok = reply.find("ok"); ok != reply.end() && *ok == Json(true)) {
      auto data = reply.find("data");
      return data == reply.end() ? Json() : *data;
    }
    std::string text = "операция моста отказала без пояснения";
    if (auto error = reply.find("error"); error != reply.end() && error->is_string()) text = error->get<std::string>();
    if (auto code = reply.find("hresult"); code != reply.end() && code->is_string()) {
      const auto value = code->get<std::string>();
      if (!value.empty() && value != "0x00000000") text += " (" + value + ")";
    }
    return std::unexpected(RequestFailure{FailureKind::operation,
                                          tools::reported_failure(std::move(text), reply.value("code", Json())), true});
  }
}

std::expected<std::unique_ptr<Bridge::Process>, base::Failure> Bridge::start() {
  auto launch = launch_();
  if (!launch) return std::unexpected(launch.error());
  auto trace = tools::trace_call_begin("com_bridge start");
  struct TraceEnd {
    tools::TraceCallGuard& guard;
    ~TraceEnd() { tools::trace_call_end(guard); }
  } trace_end{trace};

  const auto remove_workdir = [&] {
    std::error_code ignored;
    if (!launch->workdir.empty()) fs::remove_all(launch->workdir, ignored);
  };
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  const auto close_all = [&] {
    for (int fd : {input[0], input[1], output[0], output[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    const std::string reason = std::strerror(errno);
    close_all();
    remove_workdir();
    return std::unexpected("Не удалось запустить Python для моста COM: " + reason);
  }
  ::shutdown(input[1], SHUT_WR);  // the child only reads its input
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard streams pass on: an office program that outlives the bridge must not keep
  // this process's connections or listening ports.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  tools::init_group_leader_attributes(attr);  // its own group: LibreOffice joins it, and a kill takes both
  std::vector<char*> argv;
  for (auto& a : launch->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = argv.size() > 1 ? ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) : EINVAL;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(input[1]);
  ::close(output[1]);
  input[1] = output[1] = -1;
  if (rc != 0) {
    close_all();
    remove_workdir();
    return std::unexpected("Не удалось запустить Python для моста COM: " + std::string(std::strerror(rc)));
  }

  auto process = std::make_unique<Process>();
  process->pid = pid;
  process->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  process->input = input[0];
  process->workdir = launch->workdir;
  process->last_reply_at = limits_.now();
  try {
    const int fd = output[0];
    tools::spawn_named_thread("com-bridge-reader", [fd, channel = process->replies] {
      read_lines(fd, channel);
    }).detach();
  } catch (const std::system_error& error) {
    ::close(output[0]);
    return std::unexpected(std::string(error.what()));
  }

  auto ping = request(*process, "ping", Json::object(), limits_.ping);
  if (!ping) return std::unexpected("Мост COM не ответил на запуск: " + ping.error().message);
  return process;
}

void Bridge::check_slot() {
  if (!slot_) return;
  if (slot_->ended()) {
    slot_.reset();
    return;
  }
  if (limits_.now() - slot_->last_reply_at <= limits_.idle) return;
  // A bridge quiet for long is kept when it still answers: its LibreOffice holds the documents the agent
  // opened, with their unsaved edits, and a replacement would lose them.
  if (!request(*slot_, "ping", Json::object(), limits_.ping)) slot_.reset();
}

std::expected<Json, base::Failure> Bridge::call_locked(std::string_view op, const Json& args) {
  check_slot();
  if (!slot_) {
    auto started = start();
    if (!started) return std::unexpected(started.error());
    slot_ = std::move(*started);
  }
  auto first = request(*slot_, op, args, limits_.reply);
  if (first) return std::move(*first);
  if (first.error().kind == FailureKind::operation) return std::unexpected(std::move(first.error().message));

  // The channel failed: the child (with its LibreOffice) is killed and the slot emptied.
  tools::trace_note_line(kScope, "перезапуск после сбоя: " + first.error().message);
  slot_.reset();
  if (first.error().delivered && !is_read_only_operation(op)) {
    return std::unexpected(first.error().message + std::string(kNotRepeated));
  }
  auto fresh = start();
  if (!fresh) return std::unexpected(fresh.error());
  slot_ = std::move(*fresh);
  auto second = request(*slot_, op, args, limits_.reply);
  if (second) return std::move(*second);
  if (second.error().kind == FailureKind::transport) {
    tools::trace_note_line(kScope, "перезапуск после сбоя: " + second.error().message);
    slot_.reset();
  }
  return std::unexpected(std::move(second.error().message));
}

std::expected<Json, base::Failure> Bridge::place_staged(Json reply, const fs::path& target, const fs::path& folder) {
  if (!reply.is_object()) return reply;
  // LibreOffice wrote the file (its own save too) into the hidden folder; it takes its name on the staged
  // route, so a full disk or a cut write leaves the target as it was.
  if (auto staged = reply.find("staged"); staged != reply.end()) {
    const fs::path written = staged->is_string() ? fs::path(staged->get<std::string>()) : fs::path();
    reply.erase(staged);
    if (written.parent_path() != folder) return std::unexpected(std::string(kNoStagedFile));
    if (auto placed = base::copy_file_staged(written, target); !placed) {
      return std::unexpected("Файл не записан (" + tools::path_text(target) + "): " + placed.error());
    }
  }
  // What the bridge does once the file is in place: the document is taken up from it, or marked saved.
  if (auto then = reply.find("then"); then != reply.end()) {
    const Json next = *then;
    reply.erase(then);
    if (next.is_object() && next.value("op", Json()).is_string()) {
      auto done = call_locked(next["op"].get<std::string>(), next.value("args", Json::object()));
      if (!done) {
        reply["warning"] = done.error();
      } else if (done->is_object()) {
        for (const auto& [key, value] : done->items()) {
          if (!reply.contains(key)) reply[key] = value;
        }
      }
    }
  }
  return reply;
}

std::expected<Json, base::Failure> Bridge::call(std::string_view op, const Json& args) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(kPoisoned));
  try {
    // A file the bridge writes goes through a hidden folder beside the output that the bridge removes
    // itself; a bridge killed at the time limit cannot. The core names that folder, so it goes after
    // the call whatever became of the bridge.
    const auto output = args.is_object() ? args.find("output") : args.end();
    if (output == args.end() || !output->is_string() || output->get_ref<const std::string&>().empty()) {
      return call_locked(op, args);
    }
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof name, ".nivora-save-%08x%08x", random(), random());
    Json staged = args;
    staged["staging_name"] = name;
    std::error_code ignored;
    const fs::path target = fs::absolute(fs::path(output->get<std::string>()), ignored);
    auto reply = call_locked(op, staged);
    if (reply) reply = place_staged(std::move(*reply), target, target.parent_path() / name);
    fs::remove_all(target.parent_path() / name, ignored);
    return reply;
  } catch (...) {
    // Whatever the slot holds now is in no known state: every later call is refused.
    poisoned_ = true;
    throw;
  }
}

void Bridge::shutdown() {
  std::unique_ptr<Process> taken;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    taken = std::move(slot_);
  }
  if (taken) taken->end(std::chrono::duration_cast<std::chrono::milliseconds>(limits_.farewell));
}

std::optional<int> Bridge::child_pid() {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->pid;
}

std::expected<BridgeLaunch, base::Failure> real_bridge_launch() {
  auto folder = tools::data_subdir("bridge");
  if (!folder) return std::unexpected(std::string(kNoFolder));
  const fs::path script = *folder / "office-bridge.py";
  const std::string_view content = bridge_program_text();
  // The script is written again only when this build's differs, and durably, so that a crash
  // mid-write never leaves a cut script that the next start would run.
  const auto existing = base::read_whole_file(script);
  if (!existing || *existing != content) {
    if (auto written = base::write_file_durably(script, content); !written) {
      return std::unexpected("Не удалось записать скрипт моста: " + base::os_error_text(written.error()));
    }
  }
  // Debian's own interpreter: python3-uno installs the UNO module for it, not for other Pythons.
  fs::path python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) {
    auto found = tools::system::locate_program_binary("python3");
    if (!found) return std::unexpected(std::string("Не удалось запустить Python для моста COM: python3 не найден"));
    python = *found;
  }
  auto soffice = tools::system::locate_program_binary("soffice");
  if (!soffice) {
    return std::unexpected(std::string(
        "LibreOffice не установлен: мосту нужны пакеты libreoffice-writer, libreoffice-calc и python3-uno"));
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string pattern = (temp / "nivora-office-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("Не удалось запустить Python для моста COM: " + std::string(std::strerror(errno)));
  }
  BridgeLaunch launch;
  launch.workdir = pattern;
  // -B: no bytecode cache folder appears beside the program or what it imports.
  launch.argv = {python.string(), "-B", script.string(), "--soffice", soffice->string(), "--workdir", pattern};
  return launch;
}

Bridge& application_bridge() {
  static Bridge bridge(real_bridge_launch);
  return bridge;
}

std::expected<Json, base::Failure> com_bridge_call(std::string_view op, const Json& args) {
  return application_bridge().call(op, args);
}

void com_bridge_shutdown() {
  application_bridge().shutdown();
}

}  // namespace nivora::office_bridge
