// Shared by the fuzz entry functions: the readers that take a path get the input as a file of their
// own extension in a folder of this process, written again for every input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nivora::fuzz {

// Removed with what it holds when the process ends, so runs leave no folders in the temporary folder.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() : path(std::filesystem::temp_directory_path() / ("nivora-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

inline const std::filesystem::path& scratch_folder() {
  static const ScratchFolder folder;
  return folder.path;
}

inline std::filesystem::path input_file(const std::uint8_t* data, std::size_t size, std::string_view name) {
  auto path = scratch_folder() / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace nivora::fuzz
