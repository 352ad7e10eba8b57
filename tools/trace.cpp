// The native trace log: line format, rotation, the running-call registry and its watchdog.
#include "tools/trace.hpp"

#include "tools/panic.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "tools/data_folder.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- thread names ----

namespace {
thread_local std::string t_thread_name;
// Zero means no number has been given yet; the counter below starts at 1 so that no thread is
// given 0.
thread_local std::uint64_t t_thread_number = 0;
std::atomic<std::uint64_t> g_next_thread_number{1};
// The id of the innermost bound call on this thread, or 0 for none. trace_step uses it to find its
// call.
thread_local std::uint64_t t_current_call = 0;
}  // namespace

void set_current_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // Linux allows 15 bytes plus the terminator and rejects a longer name outright, so the system
  // gets a cut copy while the log keeps the full name.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // On Linux the main thread's id equals the process id, which identifies it without any
  // registration.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  // Numbers are handed out on first request and then kept, so they follow the order in which
  // unnamed threads first asked, not the order of their creation.
  if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1);
  return "ThreadId(" + std::to_string(t_thread_number) + ")";
}

std::optional<std::string> current_thread_given_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return std::string("main");
  return std::nullopt;
}

// Builds no string, so it does not allocate. The pointer leads into the thread's own name and
// stays good only until that thread is renamed or ends.
const char* current_thread_given_name_raw() noexcept {
  if (!t_thread_name.empty()) return t_thread_name.c_str();
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  return nullptr;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: as negative chars, the bytes of non-ASCII UTF-8 text would pass the
  // `< 0x20` test and be escaped. Here they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// ---- the file ----

TraceFile::TraceFile(PathSource folder, NoticeSink notice, std::uintmax_t rotate_above)
    : folder_(std::move(folder)), notice_sink_(std::move(notice)), rotate_above_(rotate_above) {}

// Builds a line such as `14:03:07.042 pid=4120 [main] text`, in local time and without a date. The
// thread name is that of the caller, so this has to run on the thread that logs.
std::string TraceFile::format_line(std::string_view text, std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  char stamp[32];
  // For a time before the epoch the remainder is negative; adding 1000 brings -250 to 750 and
  // keeps the field at three digits.
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis < 0 ? millis + 1000 : millis));
  std::string line;
  line.reserve(text.size() + 48);
  line += stamp;
  line += " pid=";
  line += std::to_string(getpid());
  line += " [";
  line += current_thread_name();
  line += "] ";
  line += text;
  return line;
}

void TraceFile::notice(const std::string& reason) {
  // Called with mutex_ held.
  if (noticed_) return;
  noticed_ = true;
  notice_sink_("[trace] трасса не ведётся: " + reason + "\n");
}

void TraceFile::write_line(std::string_view text) {
  // The stamp is taken before the lock, so lines from competing threads can land in the file
  // slightly out of time order.
  std::string line = format_line(text, std::chrono::system_clock::now());
  line += '\n';
  std::lock_guard lock(mutex_);
  // The path is worked out once and remembered. A failed lookup leaves it unset, so the next line
  // tries again.
  if (!path_) {
    auto folder = folder_();
    if (!folder) {
      notice("не удалось определить каталог логов приложения");
      return;
    }
    path_ = *folder / "native-trace.log";
  }
  // The file stays open between lines; the path is looked at for every line, so that rotation and a
  // file moved or removed by someone else send the next line to the file now at the path.
  struct stat at_path {};
  bool exists = ::stat(path_->c_str(), &at_path) == 0;
  // The size is checked before writing, so the file passes the limit by up to one line before it
  // is moved at the following one.
  if (exists && static_cast<std::uintmax_t>(at_path.st_size) > rotate_above_) {
    fs::path old = *path_;
    old += ".old";
    std::error_code ec;
    // The rename replaces an earlier .old file, so one older generation is kept.
    fs::rename(*path_, old, ec);  // a failed move is ignored
    // Treating the path as empty makes the next test close the descriptor, which still points at
    // the renamed file. After a failed move the flag stays true and lines go on into the large
    // file.
    if (!ec) exists = false;
  }
  // Device and inode together identify a file, so a different file put at the same path is noticed
  // even though the name is unchanged.
  if (fd_ >= 0 && (!exists || at_path.st_dev != open_device_ || at_path.st_ino != open_inode_)) close_file();
  if (fd_ < 0) {
    // O_APPEND puts each write at the current end, also when another process writes to the same
    // file. The mode matters only when the file is created.
    fd_ = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
    if (fd_ < 0) {
      notice(path_->string() + " не открывается: " + std::strerror(errno));
      return;
    }
    struct stat opened {};
    // The identity is read from the descriptor, not the path, so it describes the file really
    // opened even if the path has changed since.
    if (::fstat(fd_, &opened) == 0) {
      open_device_ = opened.st_dev;
      open_inode_ = opened.st_ino;
    }
  }
  // Text and newline go out in one call, so another appending process is not given a gap between
  // them.
  const ssize_t written = ::write(fd_, line.data(), line.size());
  // A short write counts as a failure too; it sets no errno, hence EIO in its place.
  if (written != static_cast<ssize_t>(line.size())) {
    notice("запись в " + path_->string() + " не удалась: " + std::strerror(written < 0 ? errno : EIO));
    close_file();  // opened afresh for the next line
  }
}

void TraceFile::close_file() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second call harmless and tells write_line to open the file again.
  fd_ = -1;
}

TraceFile::~TraceFile() {
  close_file();
}

// ---- process-wide log ----

namespace {

TraceFile& process_log() {
  static TraceFile log([] { return data_subdir("logs"); },
                       [](std::string_view notice) { std::fwrite(notice.data(), 1, notice.size(), stderr); });
  return log;
}

struct ActiveCall {
  std::string name;
  std::string step;
  Clock::time_point started;
  std::uint64_t id;
  // In whole seconds since the start: the watchdog stays silent about the call until this is
  // reached.
  std::uint64_t next_report;
};

// The mutex guards the list and the fields of its entries, since the watchdog and the threads
// running calls both change them.
struct Registry {
  std::mutex mutex;
  std::list<ActiveCall> calls;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<std::uint64_t> g_next_call_id{1};
std::once_flag g_watchdog_once;

void start_watchdog() {
  std::call_once(g_watchdog_once, [] {
    // The exception is caught inside the callable, so call_once counts the attempt as done;
    // letting it escape would make the next call try again.
    try {
      spawn_named_thread("trace-watchdog", [] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          // The pass returns finished texts and releases the registry lock before any line is
          // written, so slow file output does not hold up calls that begin or end.
          for (const auto& text : trace_watchdog_pass(Clock::now())) trace_write_line(text);
        }
      }).detach();
    } catch (const std::system_error&) {
      // One attempt per process; the log works without the watchdog.
    }
  });
}

}  // namespace

void trace_write_line(std::string_view text) {
  process_log().write_line(text);
}

void trace_note_line(std::string_view scope, std::string_view message) {
  std::string text = "-- ";
  text += scope;
  text += ": ";
  text += message;
  trace_write_line(text);
}

TraceCallGuard::TraceCallGuard(std::string label_, Clock::time_point started_, std::uint64_t id_,
                               std::uint64_t previous_)
    : label(std::move(label_)), started(started_), id(id_), previous(previous_) {}

TraceCallGuard::TraceCallGuard(TraceCallGuard&& other) noexcept
    : label(std::move(other.label)),
      started(other.started),
      id(other.id),
      previous(other.previous),
      ended(other.ended),
      bound(other.bound) {
  // Marks the source as finished, so that just one of the two guards ends the call when they are
  // destroyed.
  other.ended = true;
}

TraceCallGuard::~TraceCallGuard() {
  if (!ended) trace_call_end(*this);
}

namespace {

// Registers the call, optionally makes it the thread's current one, and logs the ">>" line. The
// returned guard ends the call on destruction, so discarding it ends the call at once.
TraceCallGuard begin_call(std::string label, bool bound) {
  start_watchdog();
  const std::uint64_t id = g_next_call_id.fetch_add(1);
  const auto started = Clock::now();
  {
    std::lock_guard lock(registry().mutex);
    // The 2 sets the first watchdog report at two seconds. The label is copied because the log
    // line and the guard still need it.
    registry().calls.push_back(ActiveCall{label, "entered", started, id, 2});
  }
  const std::uint64_t previous = t_current_call;
  if (bound) t_current_call = id;
  trace_write_line(">> " + label);
  TraceCallGuard guard(std::move(label), started, id, previous);
  guard.bound = bound;
  return guard;
}

}  // namespace

// The guard should end on the thread that began it, and nested guards in reverse order, because
// ending restores a thread-local value.
TraceCallGuard trace_call_begin(std::string label) {
  return begin_call(std::move(label), true);
}

// Leaves the thread's current call alone, so the guard may end on another thread; trace_step does
// not reach this call, and its last step stays "entered".
TraceCallGuard trace_detached_call_begin(std::string label) {
  return begin_call(std::move(label), false);
}

void trace_call_end(TraceCallGuard& guard) {
  if (guard.ended) return;
  guard.ended = true;
  // Stays "?" if the registry has no entry with this id.
  std::string step = "?";
  {
    std::lock_guard lock(registry().mutex);
    auto& calls = registry().calls;
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (it->id == guard.id) {
        step = std::move(it->step);
        calls.erase(it);
        break;
      }
    }
  }
  // Hands the thread back to the enclosing call: with call 2 begun inside call 1, ending 2 makes 1
  // current again.
  if (guard.bound) t_current_call = guard.previous;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - guard.started).count();
  trace_write_line("<< " + guard.label + " " + std::to_string(ms) + " ms (last step: " + step + ")");
}

// Overwrites the step of this thread's current call and logs nothing itself; the text shows up in
// a watchdog line or the closing "<<" line. Outside a bound call it does nothing.
void trace_step(std::string text) {
  const std::uint64_t id = t_current_call;
  if (id == 0) return;
  std::lock_guard lock(registry().mutex);
  for (auto& call : registry().calls) {
    if (call.id == id) {
      call.step = std::move(text);
      return;
    }
  }
}

std::vector<std::string> trace_watchdog_pass(Clock::time_point now) {
  std::vector<std::string> texts;
  std::lock_guard lock(registry().mutex);
  for (auto& call : registry().calls) {
    const auto elapsed = now - call.started;
    // `now` can be earlier than the start; the clamp keeps a negative duration from turning into a
    // huge unsigned number.
    const auto seconds = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    if (seconds < call.next_report) continue;
    const std::uint64_t doubled = seconds > UINT64_MAX / 2 ? UINT64_MAX : seconds * 2;
    // The waiting time doubles from the second actually seen: reports come at 2, 4 and 8 seconds,
    // but a pass arriving late at 5 sets the next to 10.
    call.next_report = std::max<std::uint64_t>(doubled, 4);
    texts.push_back("!! " + call.name + " still running after " + std::to_string(seconds) + "s, inside: " + call.step);
  }
  return texts;
}

// ---- argument summaries ----

namespace {

// Strings under these keys appear in the log as they are; under any other key only their length
// does. Adding a key here therefore puts its values into the log.
bool shows_string_value(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"id",      "key",      "app",       "ids",        "path",
                                               "keys",    "mode",     "button",    "folder",     "display",
                                               "account", "draft_id", "window_id", "message_id", "app_contains"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

void summarise(const nlohmann::json& value, std::string_view key, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (shows_string_value(key)) {
        // The replace handler matters because dump throws on invalid UTF-8 by default.
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } else {
        out += "<" + std::to_string(base::utf8_count(text)) + " симв.>";
      }
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        // Elements inherit the array's key, so {"ids":["a","b"]} shows both values.
        summarise(element, key, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += k;
        out += ':';
        // Only the nearest key counts: {"path":"a.txt","text":"hello"} gives {path:"a.txt",text:<5
        // симв.>}, and a string under "text" inside a "path" object is still reduced to its
        // length.
        summarise(v, k, out);
      }
      out += '}';
      break;
    }
    // Numbers, booleans and null are shown in full whatever their key.
    default:
      out += value.dump();
  }
}

// The first `limit` Unicode scalar values of UTF-8 text.
std::string cut_chars(std::string text, std::size_t limit) {
  text.resize(base::utf8_offset(text, limit));
  return text;
}

}  // namespace

std::string args_summary(const nlohmann::json& value) {
  std::string out;
  summarise(value, "", out);
  // The limit applies to the finished summary, so a long one simply stops, possibly inside a value
  // and with brackets left open.
  return cut_chars(std::move(out), 120);
}

void trace_note_command(std::string_view scope, std::string_view message) {
  // Cutting before escaping means the 400 counts original characters and no escape sequence is
  // split; the written line can be longer. trace_note_line does not escape, so text with line
  // breaks has to come through here to stay on one line.
  std::string cut = cut_chars(std::string(message), 400);
  trace_note_line(escape_control_chars(scope), escape_control_chars(cut));
}

}  // namespace nivora::tools
