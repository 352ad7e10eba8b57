// Pins the test program's native trace log to one folder before any test changes the data folder.
#include "tests/core_services/trace_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/trace.hpp"

namespace nivora::test {

namespace {

// Creates one temporary folder for the whole run and writes a first trace line while XDG_DATA_HOME
// points at it, then puts back the earlier value if there was one. The folder is deleted after the
// last test.
std::filesystem::path g_folder;

class TraceLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/nivora-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    g_folder = pattern;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("XDG_DATA_HOME", g_folder.c_str(), 1);
    tools::trace_note_line("test", "start");
    if (previous != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
  }
};

// Initialised before main runs the tests; googletest owns the environment and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new TraceLogEnvironment);

}  // namespace

std::filesystem::path trace_log_file() {
  return g_folder / "nivora" / "app" / "data" / "logs" / "native-trace.log";
}

}  // namespace nivora::test
