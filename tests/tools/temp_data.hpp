// A temporary data folder (XDG_DATA_HOME) and small file helpers for the tool runtime's tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace nivora::tools::test {

namespace fs = std::filesystem;

// Missing parent folders are made first, and an older file at the path is emptied before the new
// content goes in. Binary mode keeps the bytes as given.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Each test gets its own data folder and a work folder beside it.
class TempDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test runs apart, and the counter keeps the tests of one
    // process apart.
    root = fs::temp_directory_path() / ("nivora-rt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    // canonical needs an existing path, so the folder is made first; the result has no symlinks
    // left in it.
    work = fs::canonical(root / "work");
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied before setenv can invalidate the pointer. An empty optional means the
    // variable was unset, so TearDown removes it instead of leaving an empty string.
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
  }
  [[nodiscard]] fs::path store_root() const { return root / "data" / "nivora" / "app" / "data" / "backups"; }

  fs::path root;
  fs::path work;
  std::optional<std::string> saved;
};

}  // namespace nivora::tools::test
