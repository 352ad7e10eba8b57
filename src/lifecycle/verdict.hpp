// How the previous run ended: judged at start from its marker and its records in the lifecycle log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lifecycle/marker.hpp"

namespace nivora::lifecycle {

struct PreviousSessionSummary {
  std::string session_id;
  std::string classification;
  std::string source;  // "watchdog", "exit_event" or "no_record"
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> exit_code_hex;
  std::optional<std::string> expected_exit;
  std::optional<std::string> version;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::vector<std::string> active_tasks;
  std::uint64_t panics = 0;
  std::optional<std::string> antivirus;
  bool ui_ready = false;
  bool leftover_marker = false;
  std::vector<std::string> external_exit_requests;
  std::optional<std::uint64_t> app_memory_mb;
  std::optional<std::uint64_t> webview_memory_mb;
  std::uint64_t webview_failures = 0;
  bool exit_requested = false;
  std::optional<std::int64_t> exit_request_code;
};

// Fields in declared order, absent optionals left out.
[[nodiscard]] nlohmann::ordered_json summary_to_json(const PreviousSessionSummary& summary);

inline constexpr std::uintmax_t kLogTailBytes = 256 * 1024;

// The records of the log's last 256 KiB that parse as JSON, in file order; empty when unreadable.
[[nodiscard]] std::vector<nlohmann::json> read_log_tail(const std::filesystem::path& log);

struct ExitFacts {
  bool expected_exit_known = false;
  bool exit_requested = false;
  bool clean = false;
  bool threat_found = false;
};
[[nodiscard]] std::string exit_classification_name(std::int32_t code, const ExitFacts& facts);
// The watchdog's classification of a process that a signal ended: the same facts first, then the
// signal's nearest counterpart among the exit-code names ("killed_by_signal" for the rest).
[[nodiscard]] std::string signal_classification_name(int signal, const ExitFacts& facts);

// Nothing when there is no log path, or no marker and no `process_start` of another session.
[[nodiscard]] std::optional<PreviousSessionSummary> judge_previous_session(
    const std::string& current_session, const std::optional<ProcessMarker>& old_marker,
    const std::optional<std::filesystem::path>& log);

}  // namespace nivora::lifecycle
