// Fatal signals as panic records, chained with the web engine's handlers, and SIGTERM through the exit.
//
// A fatal signal may come from anywhere, also from inside the allocator or a lock, so the handler
// allocates nothing and takes no lock: the log's path, the session id and the local offset are put
// aside beforehand, the frames are named by the C library into a memory file made at installation,
// and the record is formatted into a fixed buffer and appended with one write.
#include "src/lifecycle/signals.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "src/lifecycle/exit.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "tools/data_folder.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::lifecycle {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalSlots = 65;
constexpr int kMaxFrames = 96;

struct CrashSlots {
  char log_path[PATH_MAX] = {};
  char session_id[40] = {};
  std::atomic<bool> session_published{false};
  std::atomic<long> utc_offset{0};
  struct sigaction previous[kSignalSlots] = {};
  int frames_file = -1;
};
CrashSlots g_crash;
std::atomic<pid_t> g_crashing_thread{0};
// Set while our handler runs the handler it replaced: when that one hands the fault back to ours
// (as the script engine does with a fault that is not its own), ours does not call it again.
thread_local bool t_calling_previous = false;

char g_record[320 * 1024];
char g_frames[256 * 1024];
char g_numbered[sizeof g_frames + kMaxFrames * 8];

// A line formatted into a fixed buffer; what does not fit is cut.
struct Line {
  char* at;
  char* end;

  void put(char c) {
    if (at < end) *at++ = c;
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  void number(unsigned long long value, int width = 1) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || count < width);
    while (count > 0) put(digits[--count]);
  }
  void hex(std::uintptr_t value) {
    put("0x");
    char digits[20];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    while (count > 0) put(digits[--count]);
  }
  // A JSON string: quotes, backslashes and control characters escaped, bytes that are no UTF-8 as "?".
  void text(const char* bytes, std::size_t size) {
    put('"');
    for (std::size_t i = 0; i < size;) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c < 0x80) {
        if (c == '"' || c == '\\') {
          put('\\');
          put(static_cast<char>(c));
        } else if (c == '\n') {
          put("\\n");
        } else if (c < 0x20 || c == 0x7F) {
          put("\\u00");
          put("0123456789abcdef"[c >> 4]);
          put("0123456789abcdef"[c & 15]);
        } else {
          put(static_cast<char>(c));
        }
        ++i;
        continue;
      }
      // The base's decoder allocates nothing and takes no lock: safe in the handler. A byte that starts
      // no well-formed sequence reads as one character of one byte.
      const std::size_t length = base::utf8_char_at(std::string_view(bytes, size), i).length;
      if (length == 1) {
        put('?');
        ++i;
        continue;
      }
      for (std::size_t k = 0; k < length; ++k) put(bytes[i + k]);
      i += length;
    }
    put('"');
  }
  void text(const char* zero_ended) { text(zero_ended, ::strlen(zero_ended)); }
};

// The local time as the log writes it ("2026-12-19T04:05:06.789+03:00"), from the offset put aside.
void put_local_time(Line& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long offset = g_crash.utc_offset.load();
  const long long local = static_cast<long long>(now.tv_sec) + offset;
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  line.put('"');
  line.number(static_cast<unsigned long long>(year), 4);
  line.put('-');
  line.number(static_cast<unsigned long long>(month), 2);
  line.put('-');
  line.number(static_cast<unsigned long long>(day), 2);
  line.put('T');
  line.number(static_cast<unsigned long long>(seconds / 3600), 2);
  line.put(':');
  line.number(static_cast<unsigned long long>(seconds / 60 % 60), 2);
  line.put(':');
  line.number(static_cast<unsigned long long>(seconds % 60), 2);
  line.put('.');
  line.number(static_cast<unsigned long long>(now.tv_nsec / 1'000'000), 3);
  if (offset == 0) {
    line.put('Z');
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    line.put(offset < 0 ? '-' : '+');
    line.number(static_cast<unsigned long long>(magnitude / 3600 % 100), 2);
    line.put(':');
    line.number(static_cast<unsigned long long>(magnitude % 3600 / 60), 2);
  }
  line.put('"');
}

// The stack, one numbered frame per line, named by the C library (module, symbol and offset).
void put_backtrace(Line& line) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::size_t named = 0;
  const int file = g_crash.frames_file;
  if (file >= 0 && ::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0) {
    ::backtrace_symbols_fd(frames, count, file);
    if (::lseek(file, 0, SEEK_SET) == 0) {
      for (;;) {
        const ssize_t n = ::read(file, g_frames + named, sizeof g_frames - 1 - named);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        named += static_cast<std::size_t>(n);
      }
    }
  }
  // Numbered as the panic hook numbers its frames; without names, the addresses alone.
  Line out{g_numbered, g_numbered + sizeof g_numbered};
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    out.put(i < 10 ? "   " : "  ");
    out.number(static_cast<unsigned long long>(i));
    out.put(": ");
    if (at < named) {
      while (at < named && g_frames[at] != '\n') out.put(g_frames[at++]);
      ++at;
    } else {
      out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    out.put('\n');
  }
  line.text(g_numbered, static_cast<std::size_t>(out.at - g_numbered));
}

void write_all_to(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_crash_record(int signal, const siginfo_t* info) {
  const char* name = ::sigabbrev_np(signal);
  const char* description = ::sigdescr_np(signal);
  char message[160];
  Line text{message, message + sizeof message - 1};
  text.put("fatal signal SIG");
  text.put(name != nullptr ? name : "?");
  if (description != nullptr) {
    text.put(" (");
    text.put(description);
    text.put(")");
  }
  // The address only of a fault the system found (a signal sent by a process has none).
  if (info != nullptr && info->si_code > 0 && signal != SIGABRT) {
    text.put(" at address ");
    text.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  *text.at = '\0';
  const char* thread = tools::current_thread_given_name_raw();

  // Keys in byte order, as every record of the log has them.
  Line line{g_record, g_record + sizeof g_record - 2};
  line.put("{\"at\":");
  put_local_time(line);
  line.put(",\"backtrace\":");
  put_backtrace(line);
  line.put(",\"event\":\"panic\",\"location\":null,\"message\":");
  line.text(message);
  line.put(",\"pid\":");
  line.number(static_cast<unsigned long long>(::getpid()));
  line.put(",\"session_id\":");
  if (g_crash.session_published.load()) {
    line.text(g_crash.session_id);
  } else {
    line.put("null");
  }
  line.put(",\"thread\":");
  if (thread != nullptr) {
    line.text(thread);
  } else {
    line.put("null");
  }
  line.put('}');
  *line.at++ = '\n';
  if (g_crash.log_path[0] != '\0') {
    const int fd = ::open(g_crash.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, tools::kPrivateFileMode);
    if (fd >= 0) {
      write_all_to(fd, g_record, static_cast<std::size_t>(line.at - g_record));
      ::close(fd);
    }
  }
  // Standard error hears of it as it hears of a panic.
  char notice[256];
  Line said{notice, notice + sizeof notice - 1};
  said.put("thread '");
  said.put(thread != nullptr ? thread : "<unnamed>");
  said.put("' ended by ");
  said.put(message);
  said.put('\n');
  write_all_to(STDERR_FILENO, notice, static_cast<std::size_t>(said.at - notice));
}

void on_fatal_signal(int signal, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_fatal_signal;
}

bool is_handler(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr && !is_ours(action);
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Ends the process as the signal ends it by default (a core dump where the system keeps them), so
// the exit watchdog sees the signal itself.
[[noreturn]] void end_with(int signal) {
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(signal, &by_default, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
  // A signal that the default keeps waiting (none of ours does): end in its name all the same.
  ::_exit(128 + signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& previous = g_crash.previous[signal];
  if (!t_calling_previous && is_handler(previous)) {
    t_calling_previous = true;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(signal, info, context);
    } else {
      previous.sa_handler(signal);
    }
    t_calling_previous = false;
    // The handler it replaced took care of the fault (it owns it) when it left ours in place; one
    // that gave up put its own disposition back.
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && is_ours(now)) {
      errno = saved_errno;
      return;
    }
  }
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t first = 0;
  if (g_crashing_thread.compare_exchange_strong(first, self)) {
    // An abort after a reported check failure or std::terminate has its record already.
    if (!(signal == SIGABRT && tools::fatal_panic_reported())) write_crash_record(signal, info);
  } else if (first != self) {
    // Another thread is reporting its crash and ends the process; this one waits for that.
    for (;;) ::pause();
  }
  end_with(signal);
}

// SIGTERM: the first asks the watcher thread for the exit, a second ends the process at once.
std::atomic<int> g_terminate_pipe{-1};
std::atomic<bool> g_terminate_requested{false};

void on_terminate_signal(int) {
  const int saved_errno = errno;
  if (g_terminate_requested.exchange(true)) end_with(SIGTERM);
  const char byte = 1;
  if (::write(g_terminate_pipe.load(), &byte, 1) != 1) end_with(SIGTERM);
  errno = saved_errno;
}

}  // namespace

void install_crash_handlers() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    if (const auto log = lifecycle_log_path(); log && log->native().size() < sizeof g_crash.log_path) {
      ::memcpy(g_crash.log_path, log->c_str(), log->native().size() + 1);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) g_crash.utc_offset.store(local.tm_gmtoff);
    // The unwinder is loaded on the first use, which allocates: that use is now, not in a handler.
    void* warm[4];
    (void)::backtrace(warm, 4);
    g_crash.frames_file = ::memfd_create("nivora-crash-frames", MFD_CLOEXEC);
  });
  tools::ensure_alternate_signal_stack();
  for (const int signal : kFatalSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || is_ours(current)) continue;
    g_crash.previous[signal] = current;
    struct sigaction ours {};
    ours.sa_sigaction = &on_fatal_signal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    ::sigaction(signal, &ours, nullptr);
  }
}

void publish_crash_session(std::string_view session_id) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) g_crash.utc_offset.store(local.tm_gmtoff);
  if (session_id.size() >= sizeof g_crash.session_id || g_crash.session_published.load()) return;
  ::memcpy(g_crash.session_id, session_id.data(), session_id.size());
  g_crash.session_id[session_id.size()] = '\0';
  g_crash.session_published.store(true);
}

void route_terminate_signal(App& app, std::chrono::milliseconds patience) {
  static std::once_flag once;
  std::call_once(once, [&app, patience] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    g_terminate_pipe.store(fds[1]);
    try {
      tools::spawn_named_thread("exit-signal", [&app, patience, wake = fds[0]] {
        char byte = 0;
        while (::read(wake, &byte, 1) < 0 && errno == EINTR) {
        }
        tools::trace_note_line("app", "SIGTERM: выход");
        exit_application(app, kExitTerminateSignal);
        std::this_thread::sleep_for(patience);
        tools::trace_note_line("app", "SIGTERM: выход не завершился за " + std::to_string(patience.count()) + " мс");
        end_with(SIGTERM);
      }).detach();
    } catch (const std::system_error&) {
      return;  // no thread: SIGTERM keeps its default
    }
    struct sigaction term {};
    term.sa_handler = &on_terminate_signal;
    term.sa_flags = SA_RESTART;
    sigemptyset(&term.sa_mask);
    ::sigaction(SIGTERM, &term, nullptr);
  });
}

}  // namespace nivora::lifecycle
