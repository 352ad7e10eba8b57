// The update outcome record, version triples and the no-relaunch marker.
#include "src/auto_update/outcome.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/lifecycle/marker.hpp"
#include "tools/data_folder.hpp"

namespace nivora::auto_update {

namespace fs = std::filesystem;

// parse_outcome_record accepts exactly these words, so a new trigger needs a change in both
// places. The return after the switch covers a value outside the enumeration.
std::string_view trigger_name(UpdateTrigger trigger) {
  switch (trigger) {
    case UpdateTrigger::exit:
      return "exit";
    case UpdateTrigger::startup:
      return "startup";
    case UpdateTrigger::manual:
      return "manual";
  }
  return "manual";
}

std::string outcome_text(const OutcomeRecord& record) {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = record.version;
  out["from"] = record.from;
  out["when"] = trigger_name(record.when);
  if (record.error) out["error"] = *record.error;
  if (record.error_code) out["error_code"] = *record.error_code;
  // An error text may carry bytes that are not valid UTF-8; `replace` substitutes them, where the
  // default handler would throw. The indent of -1 keeps the record on one line.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<OutcomeRecord> parse_outcome_record(const std::string& text) {
  const auto json = lifecycle::parse_without_duplicates(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_of("version");
  auto from = text_of("from");
  auto when = text_of("when");
  if (!version || !from || !when) return std::nullopt;
  // `manual` only fills the field here: the chain below sets the real trigger or refuses the
  // record.
  OutcomeRecord record{*version, *from, UpdateTrigger::manual, std::nullopt, std::nullopt};
  if (*when == "exit") {
    record.when = UpdateTrigger::exit;
  } else if (*when == "startup") {
    record.when = UpdateTrigger::startup;
  } else if (*when == "manual") {
    record.when = UpdateTrigger::manual;
  } else {
    return std::nullopt;
  }
  // A null error counts as none, but an error of another type refuses the whole record, unlike an
  // odd `error_code`, which is only dropped.
  if (auto it = json->find("error"); it != json->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    record.error = it->get<std::string>();
  }
  // Only this version writes the code; a record of an older one has none, and a code of another type
  // counts as none.
  if (auto code = text_of("error_code")) record.error_code = std::move(code);
  return record;
}

std::optional<fs::path> outcome_path() {
  return tools::data_path("auto-update.json");
}

void write_outcome_record(const OutcomeRecord& record) {
  const auto path = outcome_path();
  if (!path) return;
  (void)base::write_file_durably(*path, outcome_text(record), {.mode = tools::kPrivateFileMode});
}

void remove_outcome_record() {
  if (const auto path = outcome_path()) {
    // With the error_code overload a failed removal does not throw, and a record that is already
    // gone is no error.
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

nlohmann::ordered_json outcome_reply(const UpdateOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = outcome.record.version;
  out["from"] = outcome.record.from;
  out["when"] = trigger_name(outcome.record.when);
  out["installed"] = outcome.installed;
  // Unlike the stored record, the reply carries `error` and `error_code` even when there is none,
  // as null, so its set of keys is fixed.
  out["error"] = outcome.record.error ? nlohmann::ordered_json(*outcome.record.error) : nlohmann::ordered_json();
  out["error_code"] =
      outcome.record.error_code ? nlohmann::ordered_json(*outcome.record.error_code) : nlohmann::ordered_json();
  return out;
}

std::optional<UpdateOutcome> take_update_outcome(std::string_view running_version) {
  const auto path = outcome_path();
  if (!path) return std::nullopt;
  const auto text = base::read_whole_file(*path);
  if (!text) return std::nullopt;
  // Parsing comes before the removal, so a record that does not parse is not lost.
  auto record = parse_outcome_record(*text);
  if (!record) return std::nullopt;
  std::error_code ignored;
  fs::remove(*path, ignored);
  // Triples compare piece by piece as numbers: for a recorded 1.10.0, a running 1.10.0 or 1.11.0
  // counts as installed and 1.9.9 does not. This is worked out before the record is moved into the
  // result.
  const bool installed = parse_version(running_version) >= parse_version(record->version);
  return UpdateOutcome{std::move(*record), installed};
}

VersionTriple parse_version(std::string_view text) {
  std::string trimmed(base::trim_unicode_space(text));
  std::string_view rest = trimmed;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  // Everything from the first '-' or '+' is cut before splitting, so a dot inside a tag is not
  // taken for another piece: "1.2.3-rc.1" gives 1, 2, 3.
  rest = rest.substr(0, rest.find_first_of("-+"));
  VersionTriple triple{0, 0, 0};
  for (std::size_t index = 0; index < 3; ++index) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    std::uint64_t value = 0;
    bool valid = !piece.empty();
    for (const char c : piece) {
      // The limit is tested before multiplying, so the value cannot wrap. After
      // 1844674407370955161 a digit 5 still fits in 64 bits, while a 6 makes the piece unreadable.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A bad piece becomes 0 without stopping the rest: "1.x.3" gives 1, 0, 3.
    triple[index] = valid ? value : 0;
    // Pieces not reached keep their initial 0, so "2" equals "2.0.0"; a fourth piece is never
    // read.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return triple;
}

std::optional<fs::path> no_relaunch_marker_path() {
  std::error_code ec;
  // The kernel gives the path of the real file, with links such as `current` already resolved, so
  // the marker belongs to the folder of the running version.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "update-no-relaunch";
}

void remove_no_relaunch_marker() {
  if (const auto path = no_relaunch_marker_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

}  // namespace nivora::auto_update
