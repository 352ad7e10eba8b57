// The native trace log: one plain-text line per event, written by every subsystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nivora::tools {

// Names the current thread for trace lines (and for the OS, cut to 15 bytes).
void set_current_thread_name(std::string_view name);
// "main" on the process's first thread, the name given above, else "ThreadId(N)".
[[nodiscard]] std::string current_thread_name();
// The same without the number fallback: none for a thread that nobody named.
[[nodiscard]] std::optional<std::string> current_thread_given_name();
// The same without allocating, for a signal handler: the given name, "main", or null.
[[nodiscard]] const char* current_thread_given_name_raw() noexcept;

// Control characters (and DEL) escaped so that text from outside cannot start a new log line.
[[nodiscard]] std::string escape_control_chars(std::string_view text);

// One log file with its rotation; the process-wide log below uses one of these.
class TraceFile {
 public:
  static constexpr std::uintmax_t kRotateAboveBytes = 8u * 1024u * 1024u;
  using PathSource = std::function<std::optional<std::filesystem::path>()>;
  using NoticeSink = std::function<void(std::string_view)>;

  // `folder` gives the logs folder (asked again until it answers); `notice` gets the failure notice.
  TraceFile(PathSource folder, NoticeSink notice, std::uintmax_t rotate_above = kRotateAboveBytes);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Appends "HH:MM:SS.mmm pid=N [thread] text\n"; never reports failure to the caller.
  void write_line(std::string_view text);
  // The line as it would be written, without the line feed.
  [[nodiscard]] static std::string format_line(std::string_view text, std::chrono::system_clock::time_point when);

 private:
  void notice(const std::string& reason);
  void close_file();

  PathSource folder_;
  NoticeSink notice_sink_;
  std::uintmax_t rotate_above_;
  std::mutex mutex_;  // guards the path, the notice flag, the open file, and rotation with the append after it
  std::optional<std::filesystem::path> path_;
  bool noticed_ = false;
  int fd_ = -1;  // the file at the path when it was opened; -1 until the next line opens it
  std::uint64_t open_device_ = 0;
  std::uint64_t open_inode_ = 0;
};

// Process-wide operations; all synchronous, callable from any thread, never failing.
void trace_write_line(std::string_view text);
void trace_note_line(std::string_view scope, std::string_view message);

struct TraceCallGuard {
  TraceCallGuard(std::string label, std::chrono::steady_clock::time_point started, std::uint64_t id,
                 std::uint64_t previous);
  TraceCallGuard(TraceCallGuard&& other) noexcept;
  TraceCallGuard& operator=(TraceCallGuard&&) = delete;
  TraceCallGuard(const TraceCallGuard&) = delete;
  ~TraceCallGuard();  // ends the call if trace_call_end was not called

  std::string label;
  std::chrono::steady_clock::time_point started;
  std::uint64_t id;
  std::uint64_t previous;
  bool ended = false;
  bool bound = true;  // the call is the current call of the thread that began it
};

[[nodiscard]] TraceCallGuard trace_call_begin(std::string label);
// A call that is not the current call of any thread (it begins on one thread and ends on another):
// steps of the beginning thread do not land on it.
[[nodiscard]] TraceCallGuard trace_detached_call_begin(std::string label);
void trace_call_end(TraceCallGuard& guard);
void trace_step(std::string text);

// One-line summary of tool arguments for call labels, at most 120 characters.
[[nodiscard]] std::string args_summary(const nlohmann::json& value);

// The running-call registry's watchdog pass at `now`: the "!!" texts due, in begin order.
[[nodiscard]] std::vector<std::string> trace_watchdog_pass(std::chrono::steady_clock::time_point now);

// The page's `trace_note` command: the message cut to 400 characters, control characters escaped.
void trace_note_command(std::string_view scope, std::string_view message);

}  // namespace nivora::tools
