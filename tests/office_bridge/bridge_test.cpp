// The bridge's framing, time limits and recovery, against a scripted child that speaks the line protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "src/office_bridge/bridge.hpp"
#include "tests/core_services/trace_log.hpp"

namespace nivora::office_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the bridge through a scripted Python child and judges it by the replies, by the requests
// the child logged, by the trace and by the number of starts. The fixture gives each test a
// temporary folder and a launch function that the bridge calls whenever it needs a new child.
// Request ids begin at 1 in every child and the first one is the start's ping, so the expected ids
// and log positions depend on how many starts came before. Tests about leftover processes follow
// them with pidfds, since those are not children of the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Expects one JSON value on each line; a broken line throws and fails the test. A log that does
// not exist yet reads as empty and gives no requests.
std::vector<Json> logged_requests(const fs::path& log) {
  std::vector<Json> requests;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) requests.push_back(Json::parse(line));
  return requests;
}

// Owns the temporary folder, the bridge and the start counter. Most tests call make_bridge first;
// a test that needs another launch function sets `bridge` itself.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
    // pointer to the literal.
    char pattern[] = "/tmp/nivora-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    log = root / "requests.log";
  }
  void TearDown() override {
    // The bridge goes before the folder, because its child still works with files in there.
    bridge.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A bridge over the scripted child; every start gets a work folder of its own, removed with it.
  void make_bridge(std::vector<std::string> extra = {}, BridgeLimits limits = {}) {
    starts = std::make_shared<int>(0);
    // Runs once for each start. It holds the counter by shared pointer and the fixture by `this`,
    // which stays valid because the bridge is a member of the fixture.
    auto launch = [this, extra, starts = starts]() -> std::expected<BridgeLaunch, std::string> {
      BridgeLaunch result;
      // The counter is raised first, so the first child works in "work-1", the name the shutdown
      // test looks for.
      result.workdir = root / ("work-" + std::to_string(++*starts));
      fs::create_directories(result.workdir);
      result.argv = {"/usr/bin/python3", std::string(NIVORA_SOURCE_DIR_DEFAULT) + "/tests/office_bridge/fake_bridge.py",
                     "--log", log.string()};
      result.argv.insert(result.argv.end(), extra.begin(), extra.end());
      return result;
    };
    bridge = std::make_unique<Bridge>(launch, std::move(limits));
  }

  // The whole trace so far. A test that something was not traced has to remember the length
  // beforehand and look only at what was added.
  static std::string trace_text() { return read_file(test::trace_log_file()); }

  fs::path root;
  fs::path log;
  // Stays null in a test that builds its bridge without make_bridge.
  std::shared_ptr<int> starts;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, FirstCallStartsPingsWithIdOneAndSendsTheOperationWithIdTwo) {
  make_bridge();
  auto reply = bridge->call("echo", Json{{"x", 1}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["echo"], (Json{{"x", 1}}));
  auto requests = logged_requests(log);
  // One call makes two requests, since the child has to answer a ping before it is given any
  // operation.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Json{{"id", 1}, {"op", "ping"}, {"args", Json::object()}}));
  EXPECT_EQ(requests[1]["id"], 2);
  EXPECT_EQ(requests[1]["op"], "echo");
  // The second call goes to the same child, with the next id.
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  EXPECT_EQ(logged_requests(log).back()["id"], 3);
  EXPECT_EQ(*starts, 1);
}

TEST_F(BridgeTest, ForeignLinesAreSkippedWithinTheDeadlineAndNonJsonIsTraced) {
  make_bridge();
  auto reply = bridge->call("noise_first", Json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "matched");
  // The line that is not JSON is kept in the trace with its text, and the call still gets its own
  // reply.
  EXPECT_NE(trace_text().find("-- com_bridge: не JSON: это не JSON"), std::string::npos);
}

TEST_F(BridgeTest, FailureRepliesBecomeTheirTexts) {
  make_bridge();
  // `args` become the fields of the child's failure reply, `expected` is the text the caller sees,
  // and `kind` stays `other` unless the reply's code is a known one.
  struct Case {
    Json args;
    std::string expected;
    base::FailureKind kind = base::FailureKind::other;
  };
  // The code in `hresult` is added in parentheses unless it is empty or zero, and a stock sentence
  // replaces a missing error text. Success needs a real JSON true: the string "true" in `ok` still
  // makes a failure.
  const Case cases[] = {
      {{{"error", "Документ «x» не открыт в Word"}, {"hresult", "0x80020009"}},
       "Документ «x» не открыт в Word (0x80020009)"},
      {{{"error", "Пустой текст для поиска"}, {"hresult", "0x00000000"}}, "Пустой текст для поиска"},
      {{{"error", "Пустой текст для поиска"}, {"hresult", ""}}, "Пустой текст для поиска"},
      {{{"hresult", "0x80004005"}}, "операция моста отказала без пояснения (0x80004005)"},
      {Json::object(), "операция моста отказала без пояснения"},
      {{{"ok", "true"}, {"error", "строка вместо true"}}, "строка вместо true"},
      // The bridge names the kind of a failure in its reply's code; the text stays its own.
      {{{"error", "Листа «Итоги» нет в книге a.xlsx; листы: Лист1"}, {"code", "not_found"}},
       "Листа «Итоги» нет в книге a.xlsx; листы: Лист1",
       base::FailureKind::not_found},
      {{{"error", "Файл «a.docx» сейчас открыт в LibreOffice: закрой его там и повтори"}, {"code", "locked"}},
       "Файл «a.docx» сейчас открыт в LibreOffice: закрой его там и повтори",
       base::FailureKind::locked},
      {{{"error", "Пустой текст для поиска"}, {"code", "bad_arguments"}},
       "Пустой текст для поиска",
       base::FailureKind::arguments},
      {{{"error", "Документ a.docx защищён от редактирования"}, {"code", "refused"}},
       "Документ a.docx защищён от редактирования",
       base::FailureKind::refused},
      {{{"error", "Что-то ещё"}, {"code", "no_such_code"}}, "Что-то ещё"},
  };
  for (const auto& c : cases) {
    auto reply = bridge->call("fail", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.expected) << c.args.dump();
    EXPECT_EQ(reply.error().kind(), c.kind) << c.args.dump();
  }
  // An operation error leaves the bridge running.
  EXPECT_EQ(*starts, 1);
  // A success without data is not an error; it gives a JSON null.
  auto empty = bridge->call("no_data", Json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
}

TEST_F(BridgeTest, NoMatchingReplyInTimeRestartsAndSendsAReadOnlyOperationOnce) {
  BridgeLimits limits;
  // Keeps the test short, and is also the number of seconds named in the expected texts.
  limits.reply = 1s;
  make_bridge({}, limits);
  // "foreign_only" answers only with other ids: the wait ends at the limit, the bridge is replaced, and an
  // operation that is not read-only is not sent again.
  auto reply = bridge->call("foreign_only", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("операция foreign_only не ответила за 1 с. Мост перезапущен")) << reply.error();
  EXPECT_EQ(reply.error().kind(), base::FailureKind::timeout);
  EXPECT_NE(trace_text().find("перезапуск после сбоя: операция foreign_only не ответила за 1 с"), std::string::npos);
  EXPECT_FALSE(bridge->child_pid());  // the slot is empty; the next call starts afresh
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  // The first child and the one started by the call just above; the timeout itself left no child
  // in the slot.
  EXPECT_EQ(*starts, 2);
  EXPECT_EQ(logged_requests(log).back()["id"], 2);  // ids start at 1 in the new child
}

TEST_F(BridgeTest, AWriteKilledAtTheTimeLimitLeavesNoHiddenFolderBesideTheOutput) {
  BridgeLimits limits;
  limits.reply = 1s;
  make_bridge({}, limits);
  const fs::path folder = root / "documents";
  fs::create_directories(folder);
  auto reply = bridge->call("save_and_hang", Json{{"output", (folder / "отчёт.pdf").string()}});
  ASSERT_FALSE(reply);
  std::vector<std::string> left;
  // The iterator also lists names that begin with a dot, so a hidden folder would show up here.
  // The check follows the call directly: the cleaning has to be done by the time the failure is
  // returned.
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(BridgeTest, AChildDyingMidCallIsReplacedAndOnlyAReadOnlyOperationIsSentAgain) {
  make_bridge();
  // The child dies if this file is not there yet and answers if it is. It lies outside the work
  // folders, so the next child finds it.
  const std::string read_marker = (root / "read-died").string();
  auto read = bridge->call("word.read", Json{{"die_once", read_marker}});
  ASSERT_TRUE(read) << read.error();
  // A single call used two children: the first died on the request, the second answered when it
  // was sent again.
  EXPECT_EQ(*starts, 2);
  EXPECT_NE(trace_text().find("перезапуск после сбоя: процесс моста завершился"), std::string::npos);

  const std::string edit_marker = (root / "edit-died").string();
  auto edit = bridge->call("word.edit", Json{{"die_once", edit_marker}});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error(),
            "процесс моста завершился. Мост перезапущен; операция не повторена, потому что могла выполниться "
            "частично: проверь документ и при необходимости повтори её");
  EXPECT_EQ(*starts, 2);  // no new child for a resend that did not happen
  // The marker now exists, so the same request gets an answer. The caller may repeat an edit; the
  // bridge does not do it unasked.
  auto after = bridge->call("word.edit", Json{{"die_once", edit_marker}});
  ASSERT_TRUE(after) << after.error();  // the next call starts a fresh one
  EXPECT_EQ(*starts, 3);
}

TEST_F(BridgeTest, AChildKilledBetweenCallsIsNoticedBeforeSendingWithoutATraceNote) {
  make_bridge();
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  const auto pid = bridge->child_pid();
  ASSERT_TRUE(pid);
  // A negative id signals the whole process group, which the child leads under its own id.
  ASSERT_EQ(::kill(-*pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  // Remembered so that the search below sees only what the next call adds, and no restart noted
  // earlier.
  const auto trace_before = trace_text().size();
  auto reply = bridge->call("echo", Json::object());
  ASSERT_TRUE(reply) << reply.error();
  // The child puts its own process id in the echo reply, which shows that another process
  // answered.
  EXPECT_NE((*reply)["pid"], *pid);
  EXPECT_EQ(trace_text().substr(trace_before).find("перезапуск после сбоя"), std::string::npos);
}

TEST_F(BridgeTest, AQuietBridgeIsKeptWhileItAnswersAndReplacedWhenItDoesNot) {
  // A clock moved by hand lets minutes of quiet pass at once. The bridge reads it through a shared
  // pointer, so moving it here takes effect on the next call.
  auto clock = std::make_shared<Clock::time_point>(Clock::now());
  BridgeLimits limits;
  limits.now = [clock] { return *clock; };
  limits.ping = 1s;
  make_bridge({}, limits);
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  *clock += 300s;  // exactly the limit still counts as fresh: no health ping
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  // The start's ping and two echoes; a health ping would have made it four.
  EXPECT_EQ(logged_requests(log).size(), 3u);
  *clock += 301s;
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  auto requests = logged_requests(log);
  // The three from before, then the health ping at index 3 and the echo after it.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3]["op"], "ping");
  EXPECT_EQ(*starts, 1);
  // Quiet again, and deaf to the health ping: replaced before the operation is sent.
  ASSERT_TRUE(bridge->call("mute_pings", Json::object()));
  *clock += 301s;
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  // The unanswered health ping cost a restart but not the call: the echo above still succeeded, on
  // the second child.
  EXPECT_EQ(*starts, 2);
}

TEST_F(BridgeTest, AStartWhosePingIsNotAnsweredFails) {
  BridgeLimits limits;
  limits.ping = 1s;
  make_bridge({"--silent-ping"}, limits);
  auto reply = bridge->call("echo", Json::object());
  ASSERT_FALSE(reply);
  // The failed ping's own text is carried inside the start's failure, so the caller learns both.
  EXPECT_EQ(reply.error(), "Мост COM не ответил на запуск: операция ping не ответила за 1 с");
  EXPECT_FALSE(bridge->child_pid());
}

TEST_F(BridgeTest, ShutdownEndsTheChildAndTheNextCallStartsANewOneFromIdOne) {
  make_bridge();
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  const auto pid = bridge->child_pid();
  ASSERT_TRUE(pid);
  bridge->shutdown();
  // The slot is empty as soon as shutdown returns, even if the child is still on its way out.
  EXPECT_FALSE(bridge->child_pid());
  // Its input closed, the child leaves its read loop and ends by itself; its work folder goes with it.
  for (int i = 0; i < 400 && fs::exists(root / "work-1"); ++i) std::this_thread::sleep_for(5ms);
  // The loop above allows about two seconds, 400 steps of 5 ms, because the folder is removed only
  // after the child has ended.
  EXPECT_FALSE(fs::exists(root / "work-1"));
  ASSERT_TRUE(bridge->call("echo", Json::object()));
  auto requests = logged_requests(log);
  // The last request is the echo, so the one before it must be the new child's ping, numbered from
  // 1 again.
  EXPECT_EQ(requests[requests.size() - 2], (Json{{"id", 1}, {"op", "ping"}, {"args", Json::object()}}));
}

TEST_F(BridgeTest, AChildThatEndsByItselfTakesTheOrphansOfItsGroupWithIt) {
  make_bridge();
  ASSERT_TRUE(bridge->call("orphan", Json::object()));
  const auto pid = bridge->child_pid();
  ASSERT_TRUE(pid);
  std::vector<pid_t> orphans;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc made up of digits are processes; stoi would throw on the others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t member = std::stoi(name);
    // A process may vanish between the listing and this call; getpgid then gives -1, which matches
    // no group.
    if (member != *pid && ::getpgid(member) == *pid) orphans.push_back(member);
  }
  ASSERT_EQ(orphans.size(), 1u);
  // Opened while the orphan lives, so the wait below is for this very process even if its number
  // is given out again.
  const int orphan = static_cast<int>(::syscall(SYS_pidfd_open, orphans.front(), 0));
  ASSERT_GE(orphan, 0);
  bridge->shutdown();  // the child ends by itself as its input closes
  // A pidfd becomes readable when its process ends. This works for a process that is not our
  // child, where waitpid would not.
  pollfd gone{orphan, POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 60000), 1);  // a failsafe bound: the orphan is killed at once
  ::close(orphan);
}

// A program that ends right after its bridge (the static bridge is destroyed at the exit) gets no time for
// a background thread: the child's group, the LibreOffice in it included, is killed on the way out.
TEST_F(BridgeTest, AProgramEndingWithItsBridgeTakesTheChildsGroupWithIt) {
  // Carries the orphan's process id from the forked program back to the test.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(channel[0]);
    make_bridge();
    // Stays 0 if the operation failed or no orphan was found; the test then fails at its check for
    // a positive id.
    pid_t orphan = 0;
    if (bridge->call("orphan", Json::object())) {
      const auto pid = bridge->child_pid();
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t member = std::stoi(name);
        if (pid && member != *pid && ::getpgid(member) == *pid) orphan = member;
      }
    }
    (void)!::write(channel[1], &orphan, sizeof orphan);
    // _exit runs no destructors, so the bridge has to be destroyed by hand. Leaving by _exit right
    // afterwards gives a background thread no time, and keeps this copy of the test from running
    // TearDown on the shared folder.
    bridge.reset();
    ::_exit(0);
  }
  ::close(channel[1]);
  pid_t orphan = 0;
  ASSERT_EQ(::read(channel[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(channel[0]);
  ASSERT_GT(orphan, 0);
  const int watched = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
  ::waitpid(program, nullptr, 0);
  // The orphan may have died between the report and the opening, which is the wanted end too.
  if (watched < 0) return;  // already gone
  pollfd gone{watched, POLLIN, 0};
  const bool ended = ::poll(&gone, 1, 60000) == 1;  // a failsafe bound: it is killed at once
  EXPECT_TRUE(ended);
  // After a failure, the orphan is ended here so that it does not outlive the test.
  if (!ended) ::kill(orphan, SIGKILL);
  ::close(watched);
}

TEST_F(BridgeTest, TheProgramIsWrittenToTheDataFolderOnlyWhenItDiffers) {
  const char* previous = std::getenv("XDG_DATA_HOME");
  // A copy, because the pointer from getenv may not survive the setenv that follows.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // These launches make real work folders but start no bridge that would remove them, so they are
  // collected here and removed at the end.
  std::vector<fs::path> workdirs;
  const auto launch = [&] {
    auto made = real_bridge_launch();
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) workdirs.push_back(made->workdir);
    return made;
  };
  auto first = launch();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->argv.at(1), "-B");  // no bytecode folder beside the program
  const fs::path script = first->argv.at(2);
  EXPECT_EQ(script.filename(), "office-bridge.py");
  EXPECT_EQ(read_file(script), std::string(bridge_program_text()));
  EXPECT_TRUE(first->workdir.filename().string().starts_with("nivora-office-"));
  // An hour in the past: any rewrite would set the present time, so an unchanged stamp proves that
  // the file was not written.
  const auto stamp = fs::last_write_time(script) - std::chrono::hours(1);
  fs::last_write_time(script, stamp);
  ASSERT_TRUE(launch());
  EXPECT_EQ(fs::last_write_time(script), stamp);  // the same content is left alone
  // The stream is a temporary and is closed at the end of the statement, so the added line is on
  // disk before the next launch compares the text.
  std::ofstream(script, std::ios::app) << "# changed on disk\n";
  ASSERT_TRUE(launch());
  EXPECT_EQ(read_file(script), std::string(bridge_program_text()));
  for (const auto& dir : workdirs) fs::remove_all(dir);
  if (previous != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST_F(BridgeTest, AnEscapedFailureLeavesTheBridgeRefusingEveryCall) {
  // Captured by reference, so the test can change how the launch function behaves after the bridge
  // is built.
  bool fail = true;
  bridge = std::make_unique<Bridge>([&fail]() -> std::expected<BridgeLaunch, std::string> {
    if (fail) throw std::runtime_error("broken");
    return std::unexpected(std::string("not reached"));
  });
  EXPECT_THROW((void)bridge->call("echo", Json::object()), std::runtime_error);
  // From here on the launch function would return an ordinary failure, "not reached". Its text
  // must not appear below, which shows that the bridge refuses before it tries to start.
  fail = false;
  // Twice, because a refusal must not bring the bridge back to a usable state.
  for (int i = 0; i < 2; ++i) {
    auto reply = bridge->call("echo", Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Мост COM в несогласованном состоянии; повторите вызов");
  }
  bridge->shutdown();  // does nothing, and does not hang
}

}  // namespace
}  // namespace nivora::office_bridge
