#include "base/modules.hpp"

#include <dlfcn.h>

namespace nivora::base {

namespace fs = std::filesystem;

fs::path program_folder_of(const fs::path& executable) {
  const fs::path beside = executable.parent_path();
  // An installed executable has its files in the prefix's library folder; a build tree or a folder the
  // updater keeps has no such folder above it, so its files are the ones beside it.
  if (beside.filename() == "bin") {
    const fs::path installed = beside.parent_path() / kInstalledProgramFolder;
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
  }
  return beside;
}

std::expected<fs::path, std::string> program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("не найден путь программы: " + ec.message());
  return program_folder_of(exe);
}

std::expected<fs::path, std::string> module_path(std::string_view file) {
  auto folder = program_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kModuleFolder / file;
}

std::expected<void*, std::string> module_function(const fs::path& path, const char* symbol) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("модуль не загружен: " + std::string(why != nullptr ? why : path.string()));
  }
  void* function = ::dlsym(handle, symbol);
  if (function == nullptr) return std::unexpected("в модуле " + path.string() + " нет таблицы входов");
  return function;
}

}  // namespace nivora::base
