// Deep-link registration through a desktop entry and xdg-mime (run with an argument vector, no shell).
#include "src/platform/deep_links.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/files.hpp"

extern char** environ;

namespace nivora::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "nivora-url-handler.desktop";
// Appended to the entry once every scheme's default is set: an entry without it was left by a run
// that stopped half-way.
constexpr const char* kDefaultsSetKey = "X-Nivora-Defaults-Set=true\n";

// An Exec argument by the desktop-entry rules: quoted only when it holds a reserved character. A plain
// path stays bare because Debian 12's xdg-open, in a session it does not recognise, runs the first word
// of Exec as the program, quotes included, and a quoted path is then a program it cannot find.
std::string quote_exec_argument(const std::string& text) {
  if (text.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    std::string bare;
    for (char c : text) bare += c == '%' ? std::string("%%") : std::string(1, c);
    return bare;
  }
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // The program gets the standard streams and none of this process's other descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Replaces `target` with `text` durably; a desktop entry is readable by everyone, like the system's own.
std::expected<bool, std::string> write_entry(const fs::path& target, const std::string& text) {
  auto written = base::write_file_durably(target, text, {.mode = 0644, .folder_mode = 0755});
  if (!written) return std::unexpected(target.string() + ": " + written.error().message());
  return true;
}

}  // namespace

std::string url_handler_desktop_entry(const std::string& product_name, const fs::path& executable,
                                      const std::vector<std::string>& schemes) {
  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=" << product_name
        << "\nExec=" << quote_exec_argument(executable.string()) << " %u\nTerminal=false\nNoDisplay=true\nMimeType=";
  for (const auto& scheme : schemes) entry << "x-scheme-handler/" << scheme << ';';
  entry << "\n";
  return entry.str();
}

std::expected<fs::path, std::string> user_applications_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "applications";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share" / "applications";
  }
  return std::unexpected("no home folder");
}

std::expected<bool, std::string> register_url_schemes(const fs::path& applications_dir, const std::string& product_name,
                                                      const fs::path& executable,
                                                      const std::vector<std::string>& schemes) {
  const std::string entry = url_handler_desktop_entry(product_name, executable, schemes);
  const std::string finished = entry + kDefaultsSetKey;
  const fs::path target = applications_dir / kEntryName;
  if (auto current = base::read_whole_file(target); current && *current == finished) return false;
  if (auto error = base::create_folders(applications_dir, 0755)) {
    return std::unexpected(applications_dir.string() + ": " + error.message());
  }
  if (auto written = write_entry(target, entry); !written) return written;
  for (const auto& scheme : schemes) {
    if (!run_program({"xdg-mime", "default", kEntryName, "x-scheme-handler/" + scheme})) {
      return std::unexpected("xdg-mime did not take x-scheme-handler/" + scheme);
    }
  }
  if (auto written = write_entry(target, finished); !written) return written;
  return true;
}

void wait_for_launch_shown(const std::function<bool()>& shown,
                           const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (std::chrono::milliseconds waited{0}; !shown(); waited += kLaunchShownPoll) {
    if (waited >= kLaunchShownDeadline) return;
    sleep(kLaunchShownPoll);
  }
  sleep(kLaunchShownSettle);
}

}  // namespace nivora::platform
