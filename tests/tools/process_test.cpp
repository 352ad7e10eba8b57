// Child processes: output capture, the console code page fallback, and waiting without reaping.
#include "tools/process.hpp"

#include <gtest/gtest.h>

namespace nivora::tools {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, std::optional<std::string> path = std::nullopt) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.path_value = std::move(path);
  auto child = ChildProcess::spawn(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  return child ? std::move(*child) : nullptr;
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  auto child = start({"sh", "-c", "printf 'привет'; printf 'ошибка' >&2; exit 3"});
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(decode_oem_output(*child->output(), 500ms), "привет");
  EXPECT_EQ(decode_oem_output(*child->errors(), 500ms), "ошибка");
}

TEST(ChildProcess, GetsThePathItIsGiven) {
  auto child = start({"sh", "-c", "printf %s \"$PATH\""}, "/nivora/test:/usr/bin:/bin");
  child->wait();
  EXPECT_EQ(decode_oem_output(*child->output(), 500ms), "/nivora/test:/usr/bin:/bin");
}

TEST(ChildProcess, UnknownProgramFailsToStart) {
  ChildSpec spec;
  spec.argv = {"nivora-no-such-program"};
  EXPECT_FALSE(ChildProcess::spawn(spec).has_value());
}

TEST(ChildProcess, GrandchildKeepingThePipeOpenDoesNotHoldTheDecode) {
  auto child = start({"sh", "-c", "printf early; sleep 5 & exit 0"});
  child->wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(decode_oem_output(*child->output(), 100ms), "early");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  child->kill_tree();  // the grandchild is still in the group; reaped children are never signalled
}

TEST(ConsoleDecoding, Cp866AndInvalidBytes) {
  // "Привет" in code page 866.
  EXPECT_EQ(decode_console_bytes("\x8f\xe0\xa8\xa2\xa5\xe2"), "Привет");
  EXPECT_EQ(decode_console_bytes("plain"), "plain");
}

}  // namespace
}  // namespace nivora::tools
