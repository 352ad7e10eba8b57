// Helpers of the system tools' tests: a temporary folder, scripts on PATH, and process lookups.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nivora::test {

namespace fs = std::filesystem;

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

// An executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// A fresh folder per test, removed afterwards; `bin` is put in front of PATH for the test.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root = fs::temp_directory_path() / ("nivora-sys-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    bin = root / "bin";
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", (bin.string() + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
    std::error_code cwd_ec;
    if (fs::current_path(cwd_ec).string().starts_with(root.string()))
      fs::current_path(fs::temp_directory_path(), cwd_ec);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Polls until `predicate` holds or `limit` passes.
  template <class Predicate>
  static bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
  }

  fs::path root;
  fs::path bin;
  std::optional<std::string> saved_path;
};

// A /proc file read whole, or nothing when it cannot be read: the process ended meanwhile (its files
// then fail with ESRCH or vanish). Read with read(2): the stream buffer's underflow throws on such an
// error instead of reporting the end of the file.
inline std::optional<std::string> read_proc_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Live (not zombie) processes whose command line contains `marker`, by pid. A process that ends while
// it is looked at counts as gone. `proc` is the process file system (a test gives a folder of its own).
inline std::vector<pid_t> live_pids_with(const std::string& marker, const fs::path& proc = "/proc") {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = read_proc_file(it->path() / "cmdline");
    if (!cmdline || cmdline->find(marker) == std::string::npos) continue;
    const auto stat = read_proc_file(it->path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') continue;
    if (pid == std::to_string(::getpid())) continue;
    pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return pids;
}

inline int live_processes_with(const std::string& marker) {
  return static_cast<int>(live_pids_with(marker).size());
}

// Ends the test's own leftovers, named by a marker unique to the test.
inline void kill_processes_with(const std::string& marker) {
  for (pid_t pid : live_pids_with(marker)) ::kill(pid, SIGKILL);
}

}  // namespace nivora::test
