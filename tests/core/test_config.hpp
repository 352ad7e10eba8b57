// Shared helpers for core tests: the real configuration documents from the source tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace nivora::test {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("NIVORA_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(NIVORA_SOURCE_DIR_DEFAULT);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline nlohmann::json config(const std::string& name) {
  return nlohmann::json::parse(read_text(source_dir() / "config" / name));
}

}  // namespace nivora::test
