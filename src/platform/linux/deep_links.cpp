// Deep-link registration through a desktop entry and xdg-mime (run with an argument vector, no shell).
#include "src/platform/deep_links.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace nivora::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "nivora-url-handler.desktop";

// An Exec argument quoted by the desktop-entry rules.
std::string quote_exec_argument(const std::string& text) {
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
  pid_t pid = 0;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string url_handler_desktop_entry(const std::string& product_name, const fs::path& executable,
                                      const std::vector<std::string>& schemes) {
  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=" << product_name << "\nExec="
        << quote_exec_argument(executable.string()) << " %u\nTerminal=false\nNoDisplay=true\nMimeType=";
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

std::expected<bool, std::string> register_url_schemes(const fs::path& applications_dir,
                                                      const std::string& product_name, const fs::path& executable,
                                                      const std::vector<std::string>& schemes) {
  const std::string entry = url_handler_desktop_entry(product_name, executable, schemes);
  const fs::path target = applications_dir / kEntryName;
  {
    std::ifstream existing(target, std::ios::binary);
    std::ostringstream current;
    current << existing.rdbuf();
    if (existing && current.str() == entry) return false;
  }
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return std::unexpected(applications_dir.string() + ": " + ec.message());
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << entry;
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  fs::rename(temp, target, ec);
  if (ec) return std::unexpected(target.string() + ": " + ec.message());
  for (const auto& scheme : schemes) {
    if (!run_program({"xdg-mime", "default", kEntryName, "x-scheme-handler/" + scheme})) {
      return std::unexpected("xdg-mime did not take x-scheme-handler/" + scheme);
    }
  }
  return true;
}

}  // namespace nivora::platform
