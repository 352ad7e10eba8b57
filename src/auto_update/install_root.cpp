// The install root's links, the update on trial, the failed versions and the pruning of old versions.
#include "src/auto_update/install_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/modules.hpp"
#include "src/auto_update/updater.hpp"
#include "src/core_services/device_ids.hpp"
#include "src/lifecycle/marker.hpp"
#include "src/lifecycle/state.hpp"
#include "tools/paths.hpp"
#include "tools/trace.hpp"

namespace nivora::auto_update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both records sit directly in the install root, beside the links and the versions folder, so
// removing a version's folder does not touch them.
constexpr std::string_view kTrialFile = "update-trial.json";
constexpr std::string_view kFailedFile = "failed-versions.json";

// A missing file and an unreadable one both give nullopt, so callers treat either as "no record".
std::optional<std::string> read_small_file(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The inverse of trigger_name: it tries each trigger and compares the text, so reader and writer
// cannot drift apart. Unknown text gives nullopt, which makes trial() reject the whole record.
std::optional<UpdateTrigger> trigger_of(const std::string& name) {
  for (const auto trigger : {UpdateTrigger::exit, UpdateTrigger::startup, UpdateTrigger::manual}) {
    if (trigger_name(trigger) == name) return trigger;
  }
  return std::nullopt;
}

// Gives a hidden name such as ".current-1a2b3c4d". The random part keeps two processes switching
// the same link from colliding on one temporary name.
std::string temporary_name(std::string_view base) {
  return "." + std::string(base) + "-" + core_services::random_uuid_v4().substr(0, 8);
}

// Readers see the old record or the new one, never a part (a temporary file renamed over it).
std::expected<void, std::string> replace_file(const fs::path& path, const std::string& text) {
  if (auto written = base::write_file_durably(path, text); !written) {
    return std::unexpected(base::os_error_text(written.error()));
  }
  return {};
}

}  // namespace

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  // Field 22 is the start time (the fields read begin with field 3).
  const auto fields = lifecycle::process_stat_fields(pid);
  // The list begins with field 3, so field 22 is at index 22 - 3 = 19 and at least 20 entries are
  // needed.
  if (!fields || fields->size() < 20) return std::nullopt;
  // std::stoull throws on text that is not a number or does not fit; either case means the process
  // has no usable identity. The start time is kept with the pid because the system may reuse a
  // pid.
  try {
    return ProcessIdentity{pid, std::stoull((*fields)[19])};
  } catch (...) {
    return std::nullopt;
  }
}

// Accepts 1 to 64 characters of ASCII letters, digits, '.', '-', '+' and '_'. With no slash
// possible and "." and ".." refused, an accepted name is always a single path component and cannot
// lead out of the versions folder.
bool safe_version_name(std::string_view version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  for (const char c : version) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                         c == '-' || c == '+' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// For /a/versions/1.2.0/program the result is /a, provided /a/current is a symbolic link. The link
// itself is tested, not its target, so a dangling `current` still marks an install root.
std::optional<fs::path> install_root_of(const fs::path& executable) {
  const fs::path version_folder = executable.parent_path();
  const fs::path versions = version_folder.parent_path();
  if (version_folder.empty() || versions.filename() != "versions") return std::nullopt;
  const fs::path root = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  return root;
}

// An executable inside an install root is never counted as packaged. Otherwise it counts when its
// program folder is not the one it lies in, or when this user cannot write to that folder.
bool installed_by_package(const fs::path& executable) {
  if (install_root_of(executable)) return false;
  const fs::path beside = executable.parent_path();
  if (base::program_folder_of(executable) != beside) return true;
  return ::access(beside.c_str(), W_OK) != 0;
}

// Only joins the path: it checks neither the name nor that the program exists.
fs::path InstallRoot::program_of(std::string_view version) const {
  return root_ / "versions" / std::string(version) / std::string(kProgramName);
}

std::optional<std::string> InstallRoot::linked_version(std::string_view link) const {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root_ / std::string(link), ec);
  if (ec) return std::nullopt;
  // Absolute targets are rewritten relative to the root, so both link styles go through the same
  // check below. A target outside the root then starts with "..", and is refused there.
  const fs::path relative = target.is_absolute() ? target.lexically_relative(root_) : target;
  // Exactly two components are accepted: "versions/1.2.0" yields "1.2.0", while "versions" alone
  // or "versions/1.2.0/bin" yields nothing.
  auto it = relative.begin();
  if (it == relative.end() || *it != "versions" || ++it == relative.end()) return std::nullopt;
  const std::string version = it->string();
  if (++it != relative.end() || !safe_version_name(version)) return std::nullopt;
  return version;
}

// symlink() cannot replace an existing name, so the new link is made under a temporary name and
// renamed over the old one. Anyone following the link finds the old version or the new one, never
// a missing link.
std::expected<void, std::string> InstallRoot::switch_link(std::string_view link, std::string_view version) const {
  const fs::path final_path = root_ / std::string(link);
  const fs::path temporary = root_ / temporary_name(link);
  // The target is relative, so the link stays valid if the whole root is moved.
  const std::string target = "versions/" + std::string(version);
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    return std::unexpected("не создана ссылка " + temporary.string() + ": " +
                           base::os_error_text({errno, std::system_category()}));
  }
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    // The error text is taken before unlink, which may overwrite errno.
    const std::string why = base::os_error_text({errno, std::system_category()});
    ::unlink(temporary.c_str());
    return std::unexpected("не переключена ссылка " + final_path.string() + ": " + why);
  }
  // Syncing the folder makes the rename itself durable. It is best effort, since the link has
  // already been switched by now.
  if (const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<TrialRecord> InstallRoot::trial() const {
  const auto text = read_small_file(root_ / std::string(kTrialFile));
  if (!text) return std::nullopt;
  const auto parsed = lifecycle::parse_without_duplicates(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& record = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text_of("version");
  const auto previous = text_of("previous");
  const auto when = text_of("when");
  // The names are checked on reading because they are later used as folder names and link targets.
  if (!version || !previous || !when || !safe_version_name(*version) || !safe_version_name(*previous)) {
    return std::nullopt;
  }
  const auto trigger = trigger_of(*when);
  if (!trigger) return std::nullopt;
  TrialRecord trial{*version, *previous, *trigger, std::nullopt};
  // `started_by` is optional: if it is absent or malformed the rest of the record still stands,
  // and the trial reads as not yet started by anyone.
  if (auto by = record.find("started_by"); by != record.end() && by->is_object()) {
    auto pid = by->find("pid");
    auto start = by->find("start_time");
    if (pid != by->end() && pid->is_number_unsigned() && start != by->end() && start->is_number_unsigned()) {
      trial.started_by = ProcessIdentity{pid->get<std::uint32_t>(), start->get<std::uint64_t>()};
    }
  }
  return trial;
}

std::expected<void, std::string> InstallRoot::write_trial(const TrialRecord& trial) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = trial.version;
  out["previous"] = trial.previous;
  out["when"] = trigger_name(trial.when);
  if (trial.started_by)
    out["started_by"] = {{"pid", trial.started_by->pid}, {"start_time", trial.started_by->start_time}};
  return replace_file(root_ / std::string(kTrialFile), out.dump());
}

void InstallRoot::clear_trial() const {
  std::error_code ignored;
  fs::remove(root_ / std::string(kTrialFile), ignored);
}

std::vector<std::string> InstallRoot::failed_versions() const {
  std::vector<std::string> versions;
  const auto text = read_small_file(root_ / std::string(kFailedFile));
  if (!text) return versions;
  // With exceptions turned off, broken JSON gives a discarded value, which is not an array, so it
  // reads as an empty list.
  const auto parsed = json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return versions;
  for (const auto& item : parsed) {
    if (item.is_string()) versions.push_back(item.get<std::string>());
  }
  return versions;
}

void InstallRoot::add_failed_version(const std::string& version) const {
  auto versions = failed_versions();
  // A version already listed is not added again, and the file is left untouched.
  if (std::find(versions.begin(), versions.end(), version) != versions.end()) return;
  versions.push_back(version);
  (void)replace_file(root_ / std::string(kFailedFile), json(versions).dump());
}

void InstallRoot::prune(const std::vector<std::string>& keep) const {
  // The kept set is the caller's list plus the running version, the targets of both links and the
  // version on trial. Callers must therefore update links and trial record before pruning.
  std::vector<std::string> kept = keep;
  // Never the folder of the program that runs now.
  std::error_code self_error;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_error);
  if (!self_error && self.parent_path().parent_path() == root_ / "versions") {
    kept.push_back(self.parent_path().filename().string());
  }
  for (const char* link : {"current", "previous"}) {
    if (auto version = linked_version(link)) kept.push_back(*version);
  }
  if (auto on_trial = trial()) kept.push_back(on_trial->version);
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::error_code ignored;
    // is_directory follows symbolic links, so links are excluded separately; plain files are left
    // alone too.
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
    fs::remove_all(it->path(), ignored);
    tools::trace_note_line("update", "удалена старая версия " + name);
  }
}

void fail_trial(const InstallRoot& root, const TrialRecord& trial, const std::string& why) {
  tools::trace_note_line("update",
                         "версия " + trial.version + " не запустилась: " + why + "; остаётся " + trial.previous);
  // The version is listed as failed before its trial record goes, so a crash in between does not
  // lose the verdict.
  root.add_failed_version(trial.version);
  root.clear_trial();
  write_outcome_record(OutcomeRecord{trial.version, trial.previous, trial.when,
                                     "версия " + trial.version + " не запустилась (" + why + "), работает " +
                                         trial.previous + "; эта версия больше не будет предложена",
                                     std::string(kUpdateFailed)});
  // With the trial record cleared, the failed version's folder is no longer kept on that account
  // and can be removed, unless a link or the running program still uses it.
  root.prune();
}

// Returns true only if the running version was the one on trial and `current` now points to it; an
// ordinary start without a trial returns false and changes nothing.
bool mark_healthy(const InstallRoot& root, std::string_view running_version) {
  const auto trial = root.trial();
  if (!trial || trial->version != running_version) return false;
  // `previous` first: a crash between the two steps leaves both links usable.
  if (auto current = root.linked_version("current"); current && *current != trial->version) {
    if (auto moved = root.switch_link("previous", *current); !moved) tools::trace_note_line("update", moved.error());
  }
  if (auto switched = root.switch_link("current", trial->version); !switched) {
    tools::trace_note_line("update", "версия " + trial->version + " запустилась, но " + switched.error());
    // The trial record stays, so a later call can try the switch again.
    return false;
  }
  root.clear_trial();
  tools::trace_note_line("update", "версия " + trial->version + " запустилась и стала текущей");
  root.prune();
  return true;
}

std::vector<std::string> guard_command(const fs::path& guard_program, const ProcessIdentity& watched,
                                       const InstallRoot& root, std::string_view version,
                                       const std::vector<std::string>& relaunch_arguments) {
  // The watched process is given by pid and start time together, since a pid alone could later
  // belong to another process. "--" separates the guard's own arguments from those for the
  // relaunch, which are appended unchanged and may themselves look like options.
  std::vector<std::string> argv{guard_program.string(),
                                std::string(kTrialFlag),
                                std::to_string(watched.pid),
                                std::to_string(watched.start_time),
                                root.path().string(),
                                std::string(version),
                                "--"};
  argv.insert(argv.end(), relaunch_arguments.begin(), relaunch_arguments.end());
  return argv;
}

}  // namespace nivora::auto_update
