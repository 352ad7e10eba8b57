#include "base/modules.hpp"

#include <dlfcn.h>

namespace nivora::base {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> module_path(std::string_view file) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("не найден путь программы: " + ec.message());
  return exe.parent_path() / kModuleFolder / file;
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
