// The update outcome record `auto-update.json`, the version comparison, and the `update-no-relaunch`
// marker next to the executable that keeps an install at exit from starting the application again.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivora::auto_update {

// The occasion of an install, in this order.
enum class UpdateTrigger { exit, startup, manual };
[[nodiscard]] std::string_view trigger_name(UpdateTrigger trigger);

struct OutcomeRecord {
  std::string version;  // the update handed to the installer
  std::string from;     // the version running when the update was found
  UpdateTrigger when = UpdateTrigger::manual;
  std::optional<std::string> error;
  std::optional<std::string> error_code;  // the failure's kind (UpdateError's code), beside its text
};

// Compact JSON, keys `version`, `from`, `when`, then `error` and `error_code` only when there is one.
[[nodiscard]] std::string outcome_text(const OutcomeRecord& record);
// Nothing unless an object with string `version`, `from`, a known `when`, an absent, null or string
// `error`, and no key given twice; other keys are ignored (an `error_code` that is not a string too).
[[nodiscard]] std::optional<OutcomeRecord> parse_outcome_record(const std::string& text);

// `<data folder>/auto-update.json`; nothing when the data folder is unavailable.
[[nodiscard]] std::optional<std::filesystem::path> outcome_path();
// Written in place (no temporary file); silent when it cannot be written.
void write_outcome_record(const OutcomeRecord& record);
void remove_outcome_record();

// The reply of `auto_update_take_outcome`.
struct UpdateOutcome {
  OutcomeRecord record;
  bool installed = false;
};
[[nodiscard]] nlohmann::ordered_json outcome_reply(const UpdateOutcome& outcome);

// Reads and deletes the record once; `installed` when the running version is at least the recorded
// one. A record that cannot be read stays where it is and gives nothing.
[[nodiscard]] std::optional<UpdateOutcome> take_update_outcome(std::string_view running_version);

// Major, minor and patch: "v" prefixes and pre-release or build tags dropped, missing or unreadable
// pieces count 0.
using VersionTriple = std::array<std::uint64_t, 3>;
[[nodiscard]] VersionTriple parse_version(std::string_view text);

// `update-no-relaunch` in the running executable's folder; nothing when that is unknown.
[[nodiscard]] std::optional<std::filesystem::path> no_relaunch_marker_path();
// Deletes the marker; every failure is ignored.
void remove_no_relaunch_marker();

inline constexpr std::string_view kNoAppFolder = "не найден каталог приложения";

}  // namespace nivora::auto_update
