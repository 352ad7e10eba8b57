// A temporary folder per test with its own data folder (and so its own backup store), plus small file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace nivora::tools::files::testing {

namespace fs = std::filesystem;

// Gives each test a folder tree of its own: work for its files, reached through at, and data,
// where XDG_DATA_HOME points while the test runs. SetUp saves the old value of the variable;
// TearDown restores it and then deletes the tree. The environment belongs to the whole process, so
// two such tests must not run at once in one process.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number and the process id keep test processes that run side by side apart.
    root_ = fs::temp_directory_path() / ("nivora-files-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "data");
    // An unset variable and an empty one are both kept as an empty string, and TearDown unsets the
    // variable for both.
    saved_xdg_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    dir_ = root_ / "work";
  }
  void TearDown() override {
    if (saved_xdg_.empty())
      ::unsetenv("XDG_DATA_HOME");
    else
      ::setenv("XDG_DATA_HOME", saved_xdg_.c_str(), 1);
    std::error_code ignored;
    // Without the owner's rights on the root its entries could not be removed. The error_code
    // overloads keep a failed cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  [[nodiscard]] fs::path at(const std::string& relative) const { return dir_ / relative; }

  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void set_mtime(const fs::path& path, std::int64_t seconds) {
    // Sets access and modification time alike; negative seconds give a time before 1970. A link is
    // dated itself, not its target.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // Runs a shell command; its standard output.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }
  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  fs::path root_;
  fs::path dir_;
  std::string saved_xdg_;
};

}  // namespace nivora::tools::files::testing
