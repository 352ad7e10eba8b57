// The executable's modules: shared libraries in a folder next to it that it loads at their first use,
// so that its start does not load and relocate their libraries. Each exports one function, which
// returns the module's table of entries.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nivora::base {

// Where an installed program keeps its own files, below the prefix its executable's `bin` sits in.
inline constexpr const char* kInstalledProgramFolder = "lib/nivora";

// The folder of the program's own files: its helper programs, modules, extension, scripts and
// libraries. In a build tree, and in a folder the updater keeps, they lie next to the executable;
// installed into a prefix (`<prefix>/bin/nivora`), they lie in `<prefix>/lib/nivora`. Or why it is not
// known (Russian text).
[[nodiscard]] std::expected<std::filesystem::path, std::string> program_folder();

// The same rule for an executable at `executable`, without asking the running process.
[[nodiscard]] std::filesystem::path program_folder_of(const std::filesystem::path& executable);

// The modules' folder, in the program's folder.
inline constexpr const char* kModuleFolder = "modules";

// The path of the module file `file` in the program's folder; or why it is not known (Russian text).
[[nodiscard]] std::expected<std::filesystem::path, std::string> module_path(std::string_view file);

// Loads the module at `path` (it stays loaded for the life of the process: its entries are handed out)
// and finds its function `symbol`; or why not (Russian text). Every symbol the module needs is bound at
// the load, so a missing one is this error, never a crash later.
[[nodiscard]] std::expected<void*, std::string> module_function(const std::filesystem::path& path, const char* symbol);

}  // namespace nivora::base
