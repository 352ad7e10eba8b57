// Office applications of this machine, looked up as the bridge and the converter would start them.
#include "src/office_bridge/office_apps.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tools/system/external_program.hpp"
#include "tools/system/installed_apps.hpp"
#include "tools/system/program_locator.hpp"

namespace nivora::office_bridge {

namespace fs = std::filesystem;

namespace {

// Debian's python3 with python3-uno; a success is kept for the process's life, a failure asked again.
bool uno_available() {
  static std::atomic<bool> known{false};
  if (known.load()) return true;
  fs::path python = "/usr/bin/python3";
  // Debian's python3-uno puts the module here for Debian's python3: no need to start Python to know.
  std::error_code ec;
  if (::access(python.c_str(), X_OK) == 0 && fs::exists("/usr/lib/python3/dist-packages/uno.py", ec)) {
    known.store(true);
    return true;
  }
  if (::access(python.c_str(), X_OK) != 0) {
    auto found = tools::system::locate_program_binary("python3");
    if (!found) return false;
    python = *found;
  }
  auto run = tools::system::run_external_program(python.string(), {"-c", "import uno"}, std::chrono::seconds(20),
                                                 nullptr, [] { return true; });
  const bool ok = run && run->exit_code == 0;
  if (ok) known.store(true);
  return ok;
}

// The library LibreOffice loads for the component, next to soffice.bin.
const char* component_library(std::string_view key) {
  if (key == "word") return "libswlo.so";
  if (key == "excel") return "libsclo.so";
  if (key == "powerpoint") return "libsdlo.so";
  return nullptr;
}

}  // namespace

std::optional<fs::path> find_office_programs(std::string_view key) {
  if (key != "libreoffice" && component_library(key) == nullptr) return std::nullopt;
  // LibreOffice as the program tools find it; Writer, Calc and Impress additionally need the bridge.
  auto found = tools::system::find_office_programs("libreoffice");
  if (!found) return std::nullopt;
  const fs::path soffice = *found;
  if (key == "libreoffice") return soffice;
  std::error_code ec;
  const fs::path program = fs::canonical(soffice, ec).parent_path();
  if (ec || !fs::exists(program / component_library(key), ec)) return std::nullopt;
  if (!uno_available()) return std::nullopt;
  return soffice;
}

}  // namespace nivora::office_bridge
