// The install root's bookkeeping: which version starts, which one is kept behind it, the update that
// has still to prove it starts, and the versions that did not.
//
//   <root>/versions/<version>/nivora   one folder per installed version
//   <root>/current -> versions/<v>     the version the app starts: always one that came up before
//   <root>/previous -> versions/<v>    the version before it, kept to go back to
//   <root>/update-trial.json           an installed update on trial: {"version", "previous", "when",
//                                      "started_by": {"pid", "start_time"}?}
//   <root>/failed-versions.json        the updates that did not start, never offered again
//
// An installed update is not made `current` at once: the program that installed it (or, after an
// install at exit, the next start of the current version) starts it with a guard watching, and the
// update takes `current` only once its window is up (it marks itself healthy). If it ends before
// that, or a start finds that an earlier start of it never got there, it is recorded as failed, the
// outcome says so, and the version that was running stays `current`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/auto_update/outcome.hpp"

namespace nivora::auto_update {

inline constexpr std::string_view kProgramName = "nivora";
inline constexpr std::string_view kGuardProgram = "native-host";
inline constexpr std::string_view kTrialFlag = "--nivora-update-trial";

// One process for as long as it lives, across an exec: its id and its start time (clock ticks since
// boot), so a reused process id is never taken for it.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};
[[nodiscard]] std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

struct TrialRecord {
  std::string version;   // the update on trial
  std::string previous;  // the version it was installed from, which stays `current` until then
  UpdateTrigger when = UpdateTrigger::manual;
  std::optional<ProcessIdentity> started_by;  // the process that runs the update's start, once one does
};

// `<root>` when `executable` is `<root>/versions/<version>/<program>` and `<root>/current` is a link.
[[nodiscard]] std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable);

// What the update status says of a copy the system's packages installed.
inline constexpr std::string_view kUpdatesComeWithThePackage =
    "обновления приходят вместе с пакетом: их устанавливает менеджер пакетов системы";

// Whether `executable` is a copy the system's packages own, which the updater never replaces: one
// outside an install root that is installed into a prefix (`<prefix>/bin` with its files in
// `<prefix>/lib/nivora`), or whose folder this user may not write.
[[nodiscard]] bool installed_by_package(const std::filesystem::path& executable);

// A version usable as one folder name: letters, digits, '.', '-', '+' and '_', at most 64, not "." or "..".
[[nodiscard]] bool safe_version_name(std::string_view version);

class InstallRoot {
 public:
  explicit InstallRoot(std::filesystem::path root) : root_(std::move(root)) {}

  [[nodiscard]] const std::filesystem::path& path() const { return root_; }
  [[nodiscard]] std::filesystem::path program_of(std::string_view version) const;
  // The version the link `current` or `previous` leads to ("versions/<v>"), if it is such a link.
  [[nodiscard]] std::optional<std::string> linked_version(std::string_view link) const;
  // Points `link` at `versions/<version>` with one rename (a new link under a temporary name first).
  [[nodiscard]] std::expected<void, std::string> switch_link(std::string_view link, std::string_view version) const;

  [[nodiscard]] std::optional<TrialRecord> trial() const;
  // Written through a temporary file, flushed and renamed.
  [[nodiscard]] std::expected<void, std::string> write_trial(const TrialRecord& trial) const;
  void clear_trial() const;

  [[nodiscard]] std::vector<std::string> failed_versions() const;
  void add_failed_version(const std::string& version) const;

  // Removes every version folder (and staging folder left by an interrupted install) but those of
  // `current`, `previous`, the update on trial, the running program and `keep`.
  void prune(const std::vector<std::string>& keep = {}) const;

 private:
  std::filesystem::path root_;
};

// The update on trial did not come up: it is recorded as failed, the trial ends, the outcome record
// says why (with the version it came from), and the folders are pruned. `current` was never moved.
void fail_trial(const InstallRoot& root, const TrialRecord& trial, const std::string& why);

// The update on trial came up (its window is up): it becomes `current`, the version it came from
// `previous`, and older versions are removed. False when `running_version` is no update on trial.
bool mark_healthy(const InstallRoot& root, std::string_view running_version);

// The guard's command line: `<folder>/native-host --nivora-update-trial <pid> <start time> <root>
// <version> -- <arguments to start the app with again>`.
[[nodiscard]] std::vector<std::string> guard_command(const std::filesystem::path& guard_program,
                                                     const ProcessIdentity& watched, const InstallRoot& root,
                                                     std::string_view version,
                                                     const std::vector<std::string>& relaunch_arguments);

}  // namespace nivora::auto_update
