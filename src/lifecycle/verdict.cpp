// The previous-run judgement: choose the run, walk its records, classify how it ended.
#include "src/lifecycle/verdict.hpp"

#include <csignal>

#include <algorithm>
#include <fstream>
#include <limits>

namespace nivora::lifecycle {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Reconstructs how an earlier run ended from the marker it may have left and from the tail of the
// lifecycle log. judge_previous_session settles on one session id, folds that session's records
// into a summary in file order, then classifies the end, preferring the watchdog's record to the
// run's own exit events. Both classification functions ask the same facts first, so a planned
// clean exit keeps its name whatever code or signal came with it. summary_to_json writes the
// result as an ordered object in which an absent optional leaves no key, not a null.
ordered_json summary_to_json(const PreviousSessionSummary& s) {
  ordered_json out = ordered_json::object();
  out["session_id"] = s.session_id;
  out["classification"] = s.classification;
  out["source"] = s.source;
  if (s.exit_code) out["exit_code"] = *s.exit_code;
  if (s.exit_code_hex) out["exit_code_hex"] = *s.exit_code_hex;
  if (s.expected_exit) out["expected_exit"] = *s.expected_exit;
  if (s.version) out["version"] = *s.version;
  if (s.started_at) out["started_at"] = *s.started_at;
  if (s.ended_at) out["ended_at"] = *s.ended_at;
  out["active_tasks"] = s.active_tasks;
  out["panics"] = s.panics;
  if (s.antivirus) out["antivirus"] = *s.antivirus;
  out["ui_ready"] = s.ui_ready;
  out["leftover_marker"] = s.leftover_marker;
  out["external_exit_requests"] = s.external_exit_requests;
  if (s.app_memory_mb) out["app_memory_mb"] = *s.app_memory_mb;
  if (s.webview_memory_mb) out["webview_memory_mb"] = *s.webview_memory_mb;
  out["webview_failures"] = s.webview_failures;
  out["exit_requested"] = s.exit_requested;
  if (s.exit_request_code) out["exit_request_code"] = *s.exit_request_code;
  return out;
}

std::vector<json> read_log_tail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  // A 300,000-byte log is entered at offset 37,856, usually in the middle of a line. When the size
  // cannot be read, the stream stays at the start and the whole file is parsed.
  if (!ec && size > kLogTailBytes) {
    in.seekg(static_cast<std::streamoff>(size - kLogTailBytes));
    if (!in) return {};
  }
  std::vector<json> records;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A torn line, or the window's first partial line, does not parse and is skipped.
    auto record = json::parse(line, nullptr, false);
    // With exceptions turned off, a bad line yields a discarded value instead of a throw. A bare
    // number or an array still parses and is kept, which is why the loops over these records test
    // is_object() first.
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  // Reaching the end of the file does not set badbit, only a real read error does; the records
  // gathered so far are then dropped, not returned as if complete.
  if (in.bad()) return {};
  return records;
}

namespace {

// The facts decide before the way the process ended does.
std::optional<std::string> classification_by_facts(const ExitFacts& f) {
  // The order is the precedence. An expected exit with a threat found and no clean end is
  // "expected_exit_abrupt", not "antivirus_quarantine"; a request counts only after a clean end
  // has been ruled out.
  if (f.expected_exit_known && f.clean) return "expected_exit";
  if (f.expected_exit_known) return "expected_exit_abrupt";
  if (f.threat_found) return "antivirus_quarantine";
  if (f.clean) return "clean_exit_without_intent";
  if (f.exit_requested) return "exit_requested_then_killed";
  return std::nullopt;
}

}  // namespace

std::string signal_classification_name(int signal, const ExitFacts& facts) {
  if (auto by_facts = classification_by_facts(facts)) return *by_facts;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return "access_violation";
    case SIGILL:
      return "illegal_instruction";
    case SIGFPE:
      return "integer_divide_by_zero";
    case SIGABRT:
      return "runtime_panic_exit";  // panics and std::terminate end in abort()
    case SIGKILL:
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
      return "external_termination_likely";
    default:
      return "killed_by_signal";
  }
}

std::string exit_classification_name(std::int32_t code, const ExitFacts& f) {
  if (auto by_facts = classification_by_facts(f)) return *by_facts;
  // The cast keeps the bits, so codes that are negative as int32 match the hexadecimal labels:
  // -1073741819 becomes 0xC0000005 and -1 becomes 0xFFFFFFFF.
  const auto u = static_cast<std::uint32_t>(code);
  switch (u) {
    // Zero gets this far only when no clean end, intent, request or threat is known, so it is not
    // taken as a normal exit.
    case 0:
      return "terminated_with_zero_code";
    case 1:
    case 0xFFFFFFFFu:
      return "external_termination_likely";
    case 101:
      return "runtime_panic_exit";
    case 0xC0000005u:
      return "access_violation";
    case 0xC000001Du:
      return "illegal_instruction";
    case 0xC0000094u:
      return "integer_divide_by_zero";
    case 0xC00000FDu:
      return "stack_overflow";
    case 0xC0000135u:
      return "dll_not_found";
    case 0xC0000139u:
      return "entry_point_not_found";
    case 0xC0000374u:
      return "heap_corruption";
    case 0xC0000409u:
      return "stack_buffer_overrun_or_fast_fail";
    case 0xE06D7363u:
      return "native_cpp_exception";
    default:
      return u >= 0xC0000000u ? "windows_exception" : "nonzero_exit";
  }
}

namespace {

// A missing key and a value of the wrong type look the same to the caller. find is needed because
// operator[] on a const object must not be given an absent key.
std::optional<std::string> text_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Parsed JSON counts as unsigned only for whole numbers without a minus sign, so -1 and 1.5 are
// both treated as absent.
std::optional<std::uint64_t> unsigned_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::optional<PreviousSessionSummary> judge_previous_session(const std::string& current_session,
                                                             const std::optional<ProcessMarker>& old_marker,
                                                             const std::optional<fs::path>& log) {
  if (!log) return std::nullopt;
  const std::vector<json> records = read_log_tail(*log);

  PreviousSessionSummary s;
  std::optional<std::uint64_t> pid;
  if (old_marker) {
    s.session_id = old_marker->session_id;
    pid = old_marker->pid;
  } else {
    // Without a marker the newest start record of another session names the run. The search goes
    // backwards because the log can hold several runs and the current session's own start as well.
    auto start = std::find_if(records.rbegin(), records.rend(), [&](const json& r) {
      return r.is_object() && text_of(r, "event") == "process_start" && text_of(r, "session_id") &&
             *text_of(r, "session_id") != current_session;
    });
    if (start == records.rend()) return std::nullopt;
    s.session_id = *text_of(*start, "session_id");
  }

  bool clean = false;
  // The marker's values are the starting point; the records below can still add to them, for
  // example set clean or ui_ready, but never clear those flags.
  if (old_marker) {
    s.expected_exit = old_marker->expected_exit;
    s.exit_requested = old_marker->exit_requested_event_seen;
    clean = old_marker->clean_exit;
    s.ui_ready = old_marker->ui_ready;
    s.active_tasks = old_marker->active_tasks;
    s.version = old_marker->version;
    s.leftover_marker = true;
  }

  // Both point into records, which must therefore stay unchanged until they have been read after
  // the loop. Each later record replaces the earlier one, so the last reading counts.
  const json* memory = nullptr;
  const json* watchdog = nullptr;
  for (const auto& r : records) {
    // A record without a session_id gives an empty optional, which is unequal to the string, so it
    // is skipped here too.
    if (!r.is_object() || text_of(r, "session_id") != s.session_id) continue;
    const auto event = text_of(r, "event");
    if (!event) continue;
    if (*event == "panic") {
      ++s.panics;
    } else if (*event == "memory") {
      memory = &r;
    } else if (*event == "ui_ready") {
      s.ui_ready = true;
    } else if (*event == "shell_exit") {
      clean = true;
      s.ended_at = text_of(r, "at");
    } else if (*event == "exit_intent") {
      // The first reason stands: one from the marker outranks the log, and an earlier record
      // outranks a later one.
      if (!s.expected_exit) s.expected_exit = text_of(r, "reason");
    } else if (*event == "task_started") {
      const auto id = text_of(r, "task_id");
      // Tasks are replayed only without a marker, whose own list is otherwise final. Start a,
      // start b, finish a leaves just b; a repeated start adds nothing, and a finish whose start
      // lies before the tail erases nothing.
      if (!old_marker && id && std::find(s.active_tasks.begin(), s.active_tasks.end(), *id) == s.active_tasks.end()) {
        s.active_tasks.push_back(*id);
      }
    } else if (*event == "task_finished") {
      if (const auto id = text_of(r, "task_id"); !old_marker && id) std::erase(s.active_tasks, *id);
    } else if (*event == "process_start") {
      // The pid of the start record replaces the marker's, but a record lacking one leaves it in
      // place. The version is kept the same way, while started_at is overwritten even with
      // nothing.
      if (auto p = unsigned_of(r, "pid")) pid = p;
      s.started_at = text_of(r, "at");
      if (auto v = text_of(r, "version")) s.version = v;
    } else if (*event == "shell_exit_requested") {
      s.exit_requested = true;
      auto code = r.find("code");
      // Only the last request's code survives: a later request without an integer code clears an
      // earlier one.
      s.exit_request_code =
          code != r.end() && code->is_number_integer() ? std::optional(code->get<std::int64_t>()) : std::nullopt;
    } else if (*event == "process_exit_observed") {
      watchdog = &r;
    } else if (*event == "webview_process_failed") {
      ++s.webview_failures;
    }
  }
  if (memory != nullptr) {
    s.app_memory_mb = unsigned_of(*memory, "app_mb");
    s.webview_memory_mb = unsigned_of(*memory, "webview_mb");
  }

  if (watchdog != nullptr) {
    s.source = "watchdog";
    if (auto code = unsigned_of(*watchdog, "exit_code")) s.exit_code = static_cast<std::int64_t>(*code);
    s.exit_code_hex = text_of(*watchdog, "exit_code_hex");
    if (auto at = text_of(*watchdog, "at")) s.ended_at = at;
    if (auto av = watchdog->find("antivirus"); av != watchdog->end() && av->is_object()) {
      s.antivirus = text_of(*av, "threat");
    }
    // A classification the watchdog wrote itself is taken as it is; the exit code is interpreted
    // only when there is none.
    if (auto own = text_of(*watchdog, "classification")) {
      s.classification = *own;
    } else if (s.exit_code) {
      // The code is held in 64 bits, and its low 32 are reinterpreted as signed: 3221225477
      // becomes -1073741819, which exit_classification_name turns back into 0xC0000005.
      const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(*s.exit_code & 0xFFFFFFFF));
      s.classification = exit_classification_name(
          low, ExitFacts{s.expected_exit.has_value(), s.exit_requested, clean, s.antivirus.has_value()});
    } else {
      s.classification = "exit_code_unavailable";
    }
  } else if (clean) {
    // Without a watchdog record an intent only matters together with a clean end. An intent with
    // neither a clean end nor a request falls through to "vanished_without_exit_record", with the
    // reason still in expected_exit.
    s.source = "exit_event";
    s.classification = s.expected_exit ? "expected_exit" : "clean_exit_without_intent";
  } else if (s.exit_requested) {
    s.source = "exit_event";
    s.classification = "exit_requested_then_killed";
  } else {
    s.source = "no_record";
    s.classification = "vanished_without_exit_record";
  }

  // These records are matched by target pid, whatever session they carry, so they need a second
  // pass once the first has settled the pid.
  if (pid) {
    for (const auto& r : records) {
      if (!r.is_object() || text_of(r, "event") != "external_exit_request" || unsigned_of(r, "target_pid") != pid) {
        continue;
      }
      if (auto source = text_of(r, "source")) s.external_exit_requests.push_back(*source);
    }
  }
  return s;
}

}  // namespace nivora::lifecycle
