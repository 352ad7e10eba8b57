// RAR archives through an unpacker program found on PATH, run as a child of the call that a stop or a time limit kills.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/cancel.hpp"
#include "tools/files/common.hpp"
#include "tools/files/extract_support.hpp"
#include "tools/paths.hpp"
#include "tools/process.hpp"

namespace nivora::tools::files {
namespace {

namespace fs = std::filesystem;

// Unpacks an archive by running whichever known unpacker program turns up on PATH. The program
// writes into a staging folder, and its files move on to the destination once it has exited with
// code 0, so a stopped, timed-out or failed run hands nothing over. The child is tied to the
// caller's cancel state and a time limit, and it is waited for before its staging folder is
// removed or its result judged.
bool is_regular_program(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The captured stream once its reader is done (or a short grace has passed), as trimmed UTF-8.
std::string captured_text(PipeCapture& capture) {
  // Polls every 5 ms for at most 2 s. If the deadline passes first, the lock below still gives a
  // consistent copy of what has arrived so far.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!capture.done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(capture.mutex);
  return std::string(base::trim_unicode_space(base::lossy_utf8(capture.bytes)));
}

}  // namespace

// PATH order outranks the order of `names`: with 7za in the first folder and 7zz in the second,
// the 7za is returned.
std::optional<fs::path> find_on_path(const std::vector<std::string>& names) {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  std::string_view rest = value;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Relative entries (and the empty one, which means the current folder) would run whatever an
    // archive's folder happens to hold.
    if (folder.starts_with('/')) {
      for (const auto& name : names) {
        const fs::path candidate = fs::path(folder) / name;
        if (is_regular_program(candidate)) return candidate;
      }
    }
    // Has to come before the removal: the last entry has no colon, and npos + 1 wraps to 0, so
    // nothing would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<Json, ToolError> find_unpacker(const fs::path& archive, const fs::path& destination,
                                             const ExtractOptions& options) {
  auto staging = make_staging_folder(destination);
  if (!staging) return std::unexpected(staging.error());
  // The error code is swallowed so that a failed cleanup cannot replace the error being returned.
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  };
  std::vector<std::string> argv;
  if (auto seven = find_on_path({"7zz", "7z", "7za"})) {
    // 7-Zip wants the folder glued to its -o switch, while unar takes it as a separate argument.
    argv = {seven->string(), "x", "-y", "-o" + staging->string(), archive.string()};
  } else if (auto unar = find_on_path({"unar"})) {
    argv = {unar->string(), "-q", "-o", staging->string(), archive.string()};
  } else if (auto unrar = find_on_path({"unrar"})) {
    argv = {unrar->string(), "x", "-y", archive.string(), staging->string() + "/"};
  } else {
    drop_staging();
    return std::unexpected(ToolError(
        "RAR-архив нечем распаковать: на компьютере нет WinRAR или 7-Zip. Установите бесплатный 7-Zip или попросите "
        "прислать архив в ZIP",
        ToolCode::needs_program));
  }
  auto child = ChildProcess::spawn(ChildSpec{argv, std::nullopt, std::nullopt, true, {}});
  if (!child) {
    drop_staging();
    return std::unexpected("Распаковщик не запустился: " + child.error());
  }
  // A refused attach is reported as a stop; the child is waited for first, so it no longer writes
  // into the folder being removed.
  if (options.cancel != nullptr && !(*child)->attach(*options.cancel)) {
    (void)(*child)->wait();
    drop_staging();
    return std::unexpected(ToolError("Распаковка остановлена пользователем", ToolCode::stopped));
  }
  const bool ended = (*child)->wait_exit_for(options.unpacker_time_limit);
  if (!ended) (*child)->kill_tree();
  const int code = (*child)->wait();
  // Cancellation is checked before the time limit and the exit code, because a killed child could
  // otherwise be reported as an unpacker failure.
  if (options.cancel != nullptr && is_cancelled(*options.cancel)) {
    drop_staging();
    return std::unexpected(ToolError("Распаковка остановлена пользователем", ToolCode::stopped));
  }
  if (!ended) {
    drop_staging();
    return std::unexpected(ToolError(
        "Распаковщик не уложился в " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.unpacker_time_limit).count()) +
            " с и остановлен",
        ToolCode::timeout));
  }
  if (code != 0) {
    // Standard error is preferred; standard output serves only when the former is blank after
    // trimming.
    std::string report = captured_text(*(*child)->errors());
    if (report.empty()) report = captured_text(*(*child)->output());
    drop_staging();
    return std::unexpected("Распаковщик завершился с ошибкой: " + report);
  }
  ExtractTally tally;
  tally.destination = path_text(destination);
  return move_staged_files(*staging, destination, tally);
}

}  // namespace nivora::tools::files
