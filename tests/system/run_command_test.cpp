// run_command with real child processes: limits, output cuts, the stop, process trees and rewrites.
#include "tools/system/run_command.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/utf8.hpp"
#include "system_fixture.hpp"
#include "tools/background_jobs.hpp"
#include "tools/cancel.hpp"
#include "tools/process.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using nlohmann::json;
using test::live_processes_with;

class RunCommand : public test::SystemTest {};

// A number unique to the test that `sleep` accepts as an extra (tiny) interval, so that the sleeper
// can be found by its command line: "sleep 30 0.000<pid>0<n>".
std::string unique_marker() {
  static int n = 0;
  return "0.000" + std::to_string(::getpid()) + "0" + std::to_string(++n);
}

TEST(RunCommandLimit, ReadTheToolsWay) {
  const std::pair<json, long> cases[] = {
      {json::object(), 120},
      {{{"timeout_seconds", 0}}, 1},
      {{{"timeout_seconds", 5000}}, 1800},
      {{{"timeout_seconds", 30.0}}, 120},
      {{{"timeout_seconds", "30"}}, 120},
      {{{"timeout_seconds", -5}}, 120},
      {{{"timeout_seconds", nullptr}}, 120},
      {{{"timeout_seconds", 45}}, 45},
  };
  for (const auto& [args, seconds] : cases) EXPECT_EQ(command_time_limit(args).count(), seconds) << args.dump();
}

TEST_F(RunCommand, ReplyWithOutputsExitCodeAndSuccess) {
  auto ok = run_command({{"command", "printf 'привет'; printf 'ошибка' >&2"}}, nullptr);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"exit_code":0,"stderr":"ошибка","stdout":"привет","success":true})");
  auto failed = run_command({{"command", "exit 1"}}, nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["exit_code"], 1);
  EXPECT_EQ((*failed)["success"], false);
  EXPECT_EQ((*failed)["stdout"], "");
  auto in_folder = run_command({{"command", "pwd"}, {"cwd", root.string()}}, nullptr);
  ASSERT_TRUE(in_folder);
  EXPECT_EQ((*in_folder)["stdout"], root.string() + "\n");
}

TEST_F(RunCommand, ArgumentErrorsAndRefusals) {
  EXPECT_EQ(run_command({{"command", "  "}}, nullptr).error().text,
            "Нужен строковый аргумент command, пришло: пустая строка");
  const std::string marker = (root / "ran").string();
  auto refused = run_command({{"command", "touch " + marker + "; sudo rm -rf /"}}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Команда отклонена: она уничтожает корень диска"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunCommand, SixtyThousandCharactersAreCutAtFiftyThousand) {
  auto reply = run_command({{"command", "head -c 60000 /dev/zero | tr '\\0' 'я'"}}, nullptr);
  ASSERT_TRUE(reply) << reply.error();
  const std::string out = (*reply)["stdout"];
  EXPECT_TRUE(out.ends_with("…[truncated]"));
  EXPECT_EQ(base::utf8_count(out), 50'000 + base::utf8_count("…[truncated]"));
}

TEST_F(RunCommand, ThreeLevelTreeIsStoppedAtTheLimitAndLeavesNoProcess) {
  const std::string marker = unique_marker();
  const std::string command =
      "echo started; sh -c 'sh -c \"sleep 30 " + marker + "\" & sleep 30 " + marker + "' & sleep 30 " + marker;
  const auto started = std::chrono::steady_clock::now();
  auto reply = run_command({{"command", command}, {"timeout_seconds", 1}}, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text.starts_with("Команда не завершилась за 1 с и была остановлена.")) << reply.error();
  EXPECT_EQ(reply.error().code, ToolCode::timeout);
  EXPECT_TRUE(reply.error().text.ends_with(" stdout: started\n")) << reply.error();
  EXPECT_TRUE(eventually([&] { return live_processes_with(marker) == 0; }, 1s));
}

TEST_F(RunCommand, EndlessOutputIsDrainedWithinBoundsUntilTheLimit) {
  auto reply = run_command({{"command", "yes"}, {"timeout_seconds", 1}}, nullptr);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find(" stdout: y\ny\n"), std::string::npos);
  EXPECT_LT(reply.error().text.size(), 6000u);
}

TEST_F(RunCommand, TimeLimitMessageNamesTheInteractiveCall) {
  auto reply = run_command({{"command", "read answer"}, {"timeout_seconds", 1}}, nullptr);
  ASSERT_TRUE(reply);  // stdin is /dev/null: read ends at once instead of waiting
  auto paused = run_command({{"command", "sleep 5 # pause"}, {"timeout_seconds", 1}}, nullptr);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().text.starts_with("Похоже, команда ждала ввода с клавиатуры (pause)")) << paused.error();
}

TEST_F(RunCommand, StopFromAnotherThreadAnswersQuicklyAndKillsTheTree) {
  CancelState registry;
  auto token = std::make_shared<CancelToken>(cancel_register(registry, "call-1"));
  const std::string marker = unique_marker();
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopped_at = std::chrono::steady_clock::now();
    cancel_call(registry, "call-1");
  });
  auto reply = run_command({{"command", "sleep 30 " + marker + " & sleep 30 " + marker}}, token.get());
  const auto answered = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, kStoppedByUser);
  EXPECT_EQ(reply.error().code, ToolCode::stopped);
  EXPECT_LT(answered - stopped_at, 200ms);
  EXPECT_TRUE(eventually([&] { return live_processes_with(marker) == 0; }, 1s));
}

// Processes that leave the command's group and session: started with setsid, through a double fork
// (their parent ends at once), and both at once. A stop and the time limit end them all.
TEST_F(RunCommand, StopAndTimeLimitKillWhatLeftWithSetsidOrADoubleFork) {
  // The shells that start them carry the marker too; only the four sleepers are counted.
  const auto sleepers_with = [](const std::string& marker) {
    int count = 0;
    for (pid_t pid : test::live_pids_with(marker)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") ++count;
    }
    return count;
  };
  for (const bool by_stop : {true, false}) {
    const std::string marker = unique_marker();
    const std::string sleeper = "sleep 30 " + marker;
    const std::string command = "setsid " + sleeper + " & (" + sleeper + " &); (setsid " + sleeper + " &); " + sleeper;
    std::expected<json, ToolError> reply;
    if (by_stop) {
      CancelState registry;
      auto token = std::make_shared<CancelToken>(cancel_register(registry, "escape"));
      std::thread stopper([&] {
        EXPECT_TRUE(eventually([&] { return sleepers_with(marker) == 4; }));
        cancel_call(registry, "escape");
      });
      reply = run_command({{"command", command}}, token.get());
      stopper.join();
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text, kStoppedByUser);
    } else {
      reply = run_command({{"command", command}, {"timeout_seconds", 1}}, nullptr);
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().text.starts_with("Команда не завершилась за 1 с")) << reply.error();
    }
    EXPECT_TRUE(eventually([&] { return live_processes_with(marker) == 0; })) << (by_stop ? "stop" : "time limit");
    test::kill_processes_with(marker);
  }
}

TEST_F(RunCommand, ExitStatusAndShellOfTheCommandAreKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 3", R"({"exit_code":3,"stderr":"","stdout":"","success":false})"},
      {"kill -TERM $$", R"({"exit_code":143,"stderr":"","stdout":"","success":false})"},
      {"echo out; echo err >&2; exit 2", R"({"exit_code":2,"stderr":"err\n","stdout":"out\n","success":false})"},
      {"echo \"$0\" \"$#\"", R"({"exit_code":0,"stderr":"","stdout":"/bin/sh 0\n","success":true})"},
  };
  for (const auto& [command, expected] : cases) {
    auto reply = run_command({{"command", command}}, nullptr);
    ASSERT_TRUE(reply) << command << ": " << reply.error();
    EXPECT_EQ(reply->dump(), expected) << command;
  }
  // A program the shell cannot find ends the command with the shell's 127, through the collector
  // shell too: the engine's sign of a missing program.
  auto missing = run_command({{"command", "cd / && nivora-no-such-program --version"}}, nullptr);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["exit_code"], 127) << missing->dump();
}

TEST_F(RunCommand, AlreadyStoppedCallNeverRunsTheCommand) {
  CancelState registry;
  cancel_call(registry, "call-2");
  auto token = std::make_shared<CancelToken>(cancel_register(registry, "call-2"));
  auto reply = run_command({{"command", "sleep 0.2; touch " + (root / "ran").string()}}, token.get());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, kStoppedByUser);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(fs::exists(root / "ran"));
}

TEST_F(RunCommand, GrandchildHoldingThePipeDoesNotHoldTheReply) {
  const std::string marker = unique_marker();
  const auto started = std::chrono::steady_clock::now();
  auto reply = run_command({{"command", "sleep 30 " + marker + " & echo done"}}, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["stdout"], "done\n");
  EXPECT_EQ((*reply)["exit_code"], 0);
  test::kill_processes_with(marker);  // the test's own sleeper, found by its unique marker
}

TEST_F(RunCommand, PagerAndPauseAreRemovedWithANote) {
  auto reply = run_command({{"command", "printf 'a\\nb\\n' | more"}}, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["stdout"], "a\nb\n");
  EXPECT_EQ((*reply)["note"],
            "Перед запуском из команды убрано: «| more». У run_command нет клавиатуры — пейджер или пауза ждали бы "
            "нажатия до таймаута. Вывод и так приходит целиком (до 50 000 символов), не добавляй их в команды.");
  auto paused = run_command({{"command", "echo built | less -R & pause"}}, nullptr);
  ASSERT_TRUE(paused);
  EXPECT_TRUE((*paused)["note"].get<std::string>().starts_with("Перед запуском из команды убрано: «pause»."))
      << *paused;
  EXPECT_FALSE(run_command({{"command", "true"}}, nullptr)->contains("note"));
}

TEST_F(RunCommand, PowerShellGetsNonInteractiveRightAfterTheProgram) {
  test::write_script(bin / "pwsh", "printf '%s|' \"$@\"");
  auto reply = run_command({{"command", "pwsh -Command \"Get-ChildItem | Out-Host -Paging\""}}, nullptr);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["stdout"], "-NonInteractive|-Command|Get-ChildItem|");
  EXPECT_TRUE(
      (*reply)["note"].get<std::string>().starts_with("Перед запуском из команды убрано: «| Out-Host -Paging»."));
  auto kept = run_command({{"command", "pwsh -NoNi -c x"}}, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["stdout"], "-NoNi|-c|x|");
}

// The process scan the tests above count leftovers with: a process that ends while it is read (its
// files vanish or refuse reading) counts as gone and never fails the scan; zombies are gone too.
TEST_F(RunCommand, ProcessScanTakesAVanishedProcessAsGone) {
  const fs::path proc = root / "proc";
  const std::string marker = unique_marker();
  struct Entry {
    const char* pid;
    std::optional<std::string> cmdline;  // none: the file is unreadable (a folder, reading fails)
    std::optional<std::string> stat;     // none: the entry's stat is gone
  };
  const std::string running = std::string("sleep") + '\0' + marker + '\0';
  const Entry entries[] = {
      {"100", running, "100 (sleep) S 1 100 100"},
      {"101", std::nullopt, "101 (sleep) S 1 101 101"},
      {"102", running, std::nullopt},
      {"103", running, "103 (sleep) Z 1 103 103"},
      {"104", "other", "104 (sh) S 1 104 104"},
      {"105", running, "105 (a (b) c) R 1 105 105"},
  };
  for (const auto& entry : entries) {
    const fs::path folder = proc / entry.pid;
    fs::create_directories(folder);
    if (entry.cmdline) {
      test::write_file(folder / "cmdline", *entry.cmdline);
    } else {
      fs::create_directory(folder / "cmdline");
    }
    if (entry.stat) test::write_file(folder / "stat", *entry.stat);
  }
  fs::create_directories(proc / "self");
  auto live = test::live_pids_with(marker, proc);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<pid_t>{100, 105}));
}

// A command may start a server with "&" and the call ends; the server runs on, but a stop of its task
// ends it (and every other process the task's commands left), and the exit ends what any task left.
TEST_F(RunCommand, StopOfTheTaskEndsWhatItsCommandsLeftInTheBackground) {
  const std::string first = unique_marker();
  const std::string second = unique_marker();
  const std::string escaped = unique_marker();
  // The collector that keeps them carries the marker in its command line too; only sleepers count.
  const auto live_processes_with = [](const std::string& marker) {
    int count = 0;
    for (pid_t pid : test::live_pids_with(marker)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") ++count;
    }
    return count;
  };
  // The second task's command also leaves a process that moves to a session of its own later on.
  for (const auto& [task, command] : {std::pair{"task-a", "sleep 600 " + first + " &"},
                                      std::pair{"task-a", "(sleep 0.1; setsid sleep 600 " + escaped + ") &"},
                                      std::pair{"task-b", "sleep 600 " + second + " & echo started"}}) {
    auto reply = run_command({{"command", command}}, nullptr, task);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["exit_code"], 0) << command;
  }
  EXPECT_TRUE(eventually([&] { return live_processes_with(escaped) == 1; }));
  EXPECT_EQ(live_processes_with(first), 1);
  EXPECT_EQ(live_processes_with(second), 1);

  EXPECT_EQ(end_background_jobs("task-a"), 2u);
  EXPECT_TRUE(eventually([&] { return live_processes_with(first) == 0 && live_processes_with(escaped) == 0; }));
  EXPECT_EQ(live_processes_with(second), 1);  // another task's server is left alone

  EXPECT_EQ(end_all_background_jobs(), 1u);
  EXPECT_TRUE(eventually([&] { return live_processes_with(second) == 0; }));
  EXPECT_EQ(test::live_pids_with(first).size() + test::live_pids_with(second).size(), 0u);  // collectors too
  for (const auto& marker : {first, second, escaped}) test::kill_processes_with(marker);
}

// A command that leaves nothing behind keeps nothing: its collector is gone with the call.
TEST_F(RunCommand, ACommandWithoutBackgroundProcessesKeepsNothing) {
  auto reply = run_command({{"command", "echo done"}}, nullptr, "task-c");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(end_background_jobs("task-c"), 0u);
}

// Children get their standard streams and nothing else: not a socket of ours that lacks close-on-exec,
// not a listening socket. /proc/self/fd lists ls's own descriptors: 0, 1, 2 and the one of the listing.
TEST_F(RunCommand, ChildrenInheritOnlyTheStandardStreams) {
  const int open_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(open_socket, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  ASSERT_EQ(::fcntl(open_socket, F_GETFD) & FD_CLOEXEC, 0);

  auto reply = run_command({{"command", "ls /proc/self/fd"}}, nullptr);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["stdout"], "0\n1\n2\n3\n");
  // In the background too (the collector's own descriptors do not pass on).
  auto background = run_command({{"command", "ls /proc/self/fd > " + (root / "fds").string() + " & wait"}}, nullptr);
  ASSERT_TRUE(background) << background.error();
  std::ifstream listed(root / "fds");
  std::stringstream text;
  text << listed.rdbuf();
  EXPECT_EQ(text.str(), "0\n1\n2\n3\n");

  // A child started without the collector, as the other runners start theirs.
  ChildSpec spec;
  spec.argv = {"ls", "/proc/self/fd"};
  auto plain = ChildProcess::spawn(spec);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)->wait(), 0);
  EXPECT_EQ(decode_output(*(*plain)->output(), 1s), "0\n1\n2\n3\n");
  ::close(open_socket);
  ::close(listening);
}

}  // namespace
}  // namespace nivora::tools::system
