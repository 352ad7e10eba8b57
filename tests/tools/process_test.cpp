// Child processes: output capture, its decoding, and waiting without reaping.
#include "tools/process.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
  EXPECT_EQ(decode_output(*child->output(), 500ms), "привет");
  EXPECT_EQ(decode_output(*child->errors(), 500ms), "ошибка");
}

TEST(ChildProcess, GetsThePathItIsGiven) {
  auto child = start({"sh", "-c", "printf %s \"$PATH\""}, "/nivora/test:/usr/bin:/bin");
  child->wait();
  EXPECT_EQ(decode_output(*child->output(), 500ms), "/nivora/test:/usr/bin:/bin");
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
  EXPECT_EQ(decode_output(*child->output(), 100ms), "early");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  child->kill_tree();  // the grandchild is still in the group; reaped children are never signalled
}

TEST(ChildProcess, LongOutputKeepsTheHeadAndTheTailWithinBounds) {
  // 3 MiB of "ж" (two bytes each): far more than the head and the tail together.
  auto child = start({"sh", "-c",
                      "i=0; while [ $i -lt 3 ]; do head -c 1048576 /dev/zero | tr '\\0' 'x' | sed 's/xx/ж/g'; "
                      "i=$((i+1)); done; printf END"});
  child->wait();
  const std::string text = decode_output(*child->output(), 2s);
  EXPECT_LT(text.size(), PipeCapture::kHeadLimit + PipeCapture::kTailLimit + 100);
  EXPECT_TRUE(text.starts_with("жжж"));
  EXPECT_TRUE(text.ends_with("жжжEND"));
  EXPECT_NE(text.find("…[пропущено байт: "), std::string::npos);
  // A character cut by the bounds is dropped whole, never decoded as another code page.
  EXPECT_EQ(text.find("\xd0\n"), std::string::npos);
}

TEST(ChildProcess, DecodeAnswersAsSoonAsTheReaderFinishes) {
  auto child = start({"sh", "-c", "printf quick"});
  child->wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(decode_output(*child->output(), 5s), "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ChildProcess, KillAndReapIsBoundedAndLeavesNoGroup) {
  auto child = start({"sh", "-c", "sleep 30 & sleep 30"});
  const auto pid = child->pid();
  const auto started = std::chrono::steady_clock::now();
  ChildProcess::kill_and_reap(std::move(child), 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // No live process of the group is left (a killed grandchild may stay a zombie of init for a moment).
  bool alive = true;
  for (int i = 0; i < 100 && alive; ++i) {
    alive = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long ppid = 0;
      long pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == static_cast<long>(pid) && state != 'Z' && state != 'X') alive = true;
    }
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive);
}

TEST(ChildProcess, ExtraEnvironmentReachesTheChild) {
  ChildSpec spec;
  spec.argv = {"sh", "-c", "printf %s \"$NIVORA_PROBE\""};
  spec.extra_env = {"NIVORA_PROBE=set"};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  (*child)->wait();
  EXPECT_EQ(decode_output(*(*child)->output(), 1s), "set");
}

TEST(OutputDecoding, Utf8WithOnlyTheInvalidBytesReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"привет\nмир", "привет\nмир"},
      // One stray byte spoils only itself, not the UTF-8 around it.
      {"Отчёт готов\nитог\xff: 5 \xd0\n", "Отчёт готов\nитог\uFFFD: 5 \uFFFD\n"},
      {"Привет \xff мир", "Привет \uFFFD мир"},
      // printf 'привет\n\377\nмир\n': the lone byte is not a letter of some code page.
      {"привет\n\377\nмир\n", "привет\n\uFFFD\nмир\n"},
      // A line in a legacy code page (cp1251 "привет", cp866 "Привет") is not read as other letters:
      // each byte that starts no UTF-8 character is replaced, the lines around stay.
      {"мир\n\xef\xf0\xe8\xe2\xe5\xf2\nмир\n", "мир\n\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\nмир\n"},
      // cp866 "Привет" holds one well-formed character by chance (e0 a8 a2): only the others go.
      {"\x8f\xe0\xa8\xa2\xa5\xe2\r\n", "\uFFFD\u0A22\uFFFD\uFFFD\r\n"},
  };
  for (const auto& [bytes, text] : cases) {
    PipeCapture capture;
    capture.append(bytes);
    EXPECT_EQ(decode_output(capture, 0ms), text) << bytes;
  }
}

TEST(OutputDecoding, ACommandsInvalidByteArrivesAsTheReplacementCharacter) {
  auto child = start({"sh", "-c", "printf 'привет\\n\\377\\nмир\\n'"});
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(decode_output(*child->output(), 1s), "привет\n\uFFFD\nмир\n");
}

}  // namespace
}  // namespace nivora::tools
