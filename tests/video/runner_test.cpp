// Running the runtime's node: its environment, output lines, failures, the time limit and the stop;
// the runner's answer from its event lines.
#include <sys/stat.h>

#include <thread>

#include "tests/video/video_fixture.hpp"
#include "tools/cancel.hpp"

namespace nivora::video::testing {
namespace {

// Runs small JavaScript snippets in a real node process through run_node and checks what comes
// back: output lines, an error text or a failure kind. The fixture builds what these runs use, a
// workspace folder and a node/bin/node script that hands over to the system's node, and script()
// passes the snippet with -e. runner_answer is checked apart from any process, on literal lines.
// The stop tests share a cancel registry between the test and run_node, so the token must be
// registered before the run starts.
class RunnerTest : public VideoTest {
 protected:
  RunnerTest() {
    fs::create_directories(runtime / "node/bin");
    fs::create_directories(runtime / "workspace");
    // exec replaces the shell with node, so the exit code and any signal are node's own, and the
    // quoted "$@" keeps a script with spaces as one argument.
    std::ofstream(runtime / "node/bin/node") << "#!/bin/sh\nexec " << system_node() << " \"$@\"\n";
    fs::permissions(runtime / "node/bin/node", fs::perms::owner_all);
  }
  std::expected<std::vector<std::string>, base::Failure> script(const std::string& js,
                                                                std::chrono::seconds limit = std::chrono::seconds(60),
                                                                const tools::CancelToken* cancel = nullptr) {
    return run_node(runtime, {"-e", js}, runtime / "workspace", limit, cancel);
  }
};

// In the rows, error is compared only when answer is empty. The answer loses its "event" key,
// lines without an event are passed over, and a progress line after done turns success into
// failure. An empty message stays empty, while the number 5 as message gives the fallback text.
TEST(RunnerAnswer, TheLastEventLineDecides) {
  const struct {
    std::vector<std::string> lines;
    std::optional<Json> answer;
    std::string error;
  } cases[] = {
      {{"{\"event\":\"progress\",\"stage\":\"render\",\"progress\":0.5}", "{\"event\":\"done\",\"x\":1}"},
       Json{{"x", 1}},
       ""},
      {{"{\"event\":\"done\",\"x\":1}", "  noise  ", "{\"other\": true}"}, Json{{"x", 1}}, ""},
      {{"{\"event\":\"error\",\"message\":\"\"}"}, std::nullopt, ""},
      {{"{\"event\":\"error\",\"message\":\"Не указан проект\"}"}, std::nullopt, "Не указан проект"},
      {{"{\"event\":\"done\"}", "{\"event\":\"progress\",\"progress\":0.1}"}, std::nullopt, "Рендер упал без описания"},
      {{"{\"event\":\"error\",\"message\":5}"}, std::nullopt, "Рендер упал без описания"},
      {{"hello", ""}, std::nullopt, "Раннер видео не ответил"},
      {{}, std::nullopt, "Раннер видео не ответил"},
  };
  for (const auto& c : cases) {
    auto answer = runner_answer(c.lines);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST_F(RunnerTest, TheEnvironmentAndTheLines) {
  // The last write ends without a line break and has a CR before its only one: "last" must still
  // count as a line and "crlf" must lose its CR.
  auto lines = script(
      "console.log(process.env.PATH.split(':')[0]); console.log(process.env.npm_config_update_notifier);"
      "console.log(process.env.NODE_NO_WARNINGS); console.log(process.cwd()); process.stdout.write('crlf\\r\\nlast')");
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{(runtime / "node/bin").string(), "false", "1",
                                              (runtime / "workspace").string(), "crlf", "last"}));
  // 2500 lines keep lines 1001 to 2500: at line 2001 the oldest thousand went.
  auto many = script("for (let i = 1; i <= 2500; i++) console.log(i)");
  ASSERT_TRUE(many.has_value()) << many.error();
  // Dropping 1000 of 2001 lines leaves 1001, and the 499 lines after that make 1500.
  ASSERT_EQ(many->size(), 1500u);
  EXPECT_EQ(many->front(), "1001");
  EXPECT_EQ(many->back(), "2500");
}

TEST_F(RunnerTest, FailuresOfTheProcess) {
  // Stderr with nothing but blanks counts as no text, so the exit code becomes the message.
  EXPECT_EQ(script("process.stderr.write('  \\n \\n'); process.exit(3)").error(), "процесс завершился с кодом 3");
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "console.error('line " + std::to_string(i) + "');";
  const std::string last = script(twenty + "process.exit(1)").error();
  // Of twenty stderr lines the last fifteen are kept, 6 to 20.
  EXPECT_TRUE(last.starts_with("line 6\nline 7")) << last;
  EXPECT_TRUE(last.ends_with("line 20")) << last;
  // A final event line counts even with a failing exit code.
  auto event = script("console.log(JSON.stringify({event: 'error', message: 'x'})); process.exit(1)");
  ASSERT_TRUE(event.has_value());
  // This comes last because the runs above need the executable.
  fs::remove(runtime / "node/bin/node");
  EXPECT_EQ(script("1").error(), "Node.js для видео не установлен");
}

TEST_F(RunnerTest, TheTimeLimitAndTheStopKillTheTree) {
  // node starts a child that would outlive it; both go.
  const std::string sleeper =
      "require('child_process').spawn('sleep', ['30'], {stdio: 'ignore'}); setInterval(() => {}, 1000)";
  const auto start = std::chrono::steady_clock::now();
  const auto late = script(sleeper, std::chrono::seconds(1));
  ASSERT_FALSE(late);
  // The limit is shown in whole minutes, so one second reads as 0.
  EXPECT_EQ(late.error(), "Не уложилось в 0 мин и остановлено");
  EXPECT_EQ(late.error().kind(), base::FailureKind::timeout);
  // Ten seconds lies well under the child's 30, so a run that waited for the child to end would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Stopped once node runs (it says so by writing a file).
  tools::CancelState registry;
  auto token = tools::cancel_register(registry, "run");
  const fs::path started = root / "started";
  // Declared after the registry and the path it uses, so it is joined before they go, even when an
  // ASSERT leaves the test early.
  std::jthread stopper([&] {
    while (!fs::exists(started)) std::this_thread::yield();
    tools::cancel_call(registry, "run");
  });
  // The file is written before the sleeper starts, so the stop always meets a running node.
  const auto halted = script("require('fs').writeFileSync('" + started.string() + "', ''); " + sleeper,
                             std::chrono::seconds(60), &token);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error(), "Выполнение остановлено пользователем");
  EXPECT_EQ(halted.error().kind(), base::FailureKind::stopped);
  // A call stopped before node starts: killed at once.
  auto stopped = tools::cancel_register(registry, "early");
  tools::cancel_call(registry, "early");
  // This script never ends by itself: if the earlier stop were missed, the result would be a
  // timeout after 60 seconds and not the stopped kind.
  const auto early = script("setInterval(() => {}, 1000)", std::chrono::seconds(60), &stopped);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "Выполнение остановлено пользователем");
  EXPECT_EQ(early.error().kind(), base::FailureKind::stopped);
}

TEST_F(RunnerTest, WriteIfChangedWritesOnlyNewBytes) {
  const fs::path file = root / "a.txt";
  ASSERT_TRUE(write_if_changed(file, "one").has_value());
  const auto written = fs::last_write_time(file);
  ASSERT_TRUE(write_if_changed(file, "one").has_value());
  // An unchanged modification time shows that the second call with equal bytes did not write the
  // file again.
  EXPECT_EQ(fs::last_write_time(file), written);
  ASSERT_TRUE(write_if_changed(file, "two").has_value());
  EXPECT_EQ(read_file(file), "two");
  EXPECT_TRUE(write_if_changed(root / "missing/a.txt", "x")
                  .error()
                  .starts_with("Не записать " + (root / "missing/a.txt").string() + ": "));
}

}  // namespace
}  // namespace nivora::video::testing
