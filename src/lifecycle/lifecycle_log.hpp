// The lifecycle log `logs/lifecycle.jsonl`: one compact JSON record per line, appended, rotated past 8 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nivora::lifecycle {

using Json = nlohmann::json;

inline constexpr std::uintmax_t kLifecycleRotateAbove = 8u * 1024u * 1024u;
inline constexpr std::size_t kLifecycleTextLimit = 240;

// Local time as RFC 3339 with milliseconds and the offset ("+03:00", or "Z" for a zero offset).
[[nodiscard]] std::string local_timestamp(std::chrono::system_clock::time_point when);
[[nodiscard]] std::string local_timestamp_now();

// `<data folder>/logs/lifecycle.jsonl`, creating the logs folder; nothing when it cannot be made.
[[nodiscard]] std::optional<std::filesystem::path> lifecycle_log_path();

// Appends one record: an object without `at` gets the current local time; the file is moved to
// `.old` first when it holds more than 8 MiB. Rotation and append happen under one process-wide
// lock, so two writers never rotate away each other's generation. Silent on every failure.
void append_lifecycle_event(Json record);
void append_lifecycle_event_to(const std::filesystem::path& log, Json record);

}  // namespace nivora::lifecycle
