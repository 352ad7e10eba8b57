// The live-process marker `live-process.json`: the current facts of the running process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::lifecycle {

struct ProcessMarker {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string started_at;
  std::string version = "unknown";
  std::string executable = "unknown";
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_name;
  std::optional<std::string> parent_executable;
  bool debug_build = false;
  bool e2e = false;
  std::vector<std::string> active_tasks;
  std::optional<std::string> expected_exit;
  std::optional<std::string> expected_exit_detail;
  bool exit_requested_event_seen = false;
  bool clean_exit = false;
  bool ui_ready = false;

  bool operator==(const ProcessMarker&) const = default;
};

// Parses JSON text, refusing an object that names a member twice (the plain parser keeps the last one).
[[nodiscard]] std::optional<nlohmann::json> parse_without_duplicates(const std::string& text);

// The file form: a compact object, members in field order, absent optionals left out.
[[nodiscard]] nlohmann::ordered_json marker_to_json(const ProcessMarker& marker);

// `<data folder>/live-process.json`; nothing when the data folder cannot be made.
[[nodiscard]] std::optional<std::filesystem::path> marker_path();

// Writes through `<path>.tmp` and a rename; one process-wide lock orders concurrent writers, so the
// shared temporary name is never written by two at once. Silent on failure; a failed temporary
// write leaves the previous marker as it was.
void write_process_marker(const ProcessMarker& marker);
void write_process_marker_to(const std::filesystem::path& path, const ProcessMarker& marker);

// Nothing for a missing or unreadable file, malformed JSON, a missing required field, a value of the
// wrong type or a field given twice.
[[nodiscard]] std::optional<ProcessMarker> read_process_marker(const std::filesystem::path& path);

}  // namespace nivora::lifecycle
