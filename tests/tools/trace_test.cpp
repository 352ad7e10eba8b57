// The native trace log: line format, rotation, failure notice, call lines, watchdog, summaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/data_folder.hpp"
#include "tools/trace.hpp"

namespace nivora::tools {
namespace {

namespace fs = std::filesystem;

// A folder that lives as long as the object: the constructor clears any leftover of the same name,
// the destructor deletes the folder with its content.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("nivora-trace-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

// Opens the file anew at every call, so it sees what has reached the disk by then. A file that
// can't be opened gives an empty list, not an error.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process-wide log lives in a folder of this test run (set before the first line is written).
class ProcessLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    trace_note_line("test", "start");
  }
  // The data folder must be known here: the optional is dereferenced without a check, which relies
  // on SetUp having set XDG_DATA_HOME.
  static fs::path file() { return *data_folder_location() / "logs" / "native-trace.log"; }
  TempDir dir;
};
// GoogleTest owns the environment and deletes it, so there is no delete here. Registration happens
// during static initialisation, and SetUp then runs before the first test.
const auto* const g_log = ::testing::AddGlobalTestEnvironment(new ProcessLog);

// An empty log gives an empty string, so a check on the text fails normally instead of reading
// past the list.
std::string last_line() {
  auto lines = lines_of(ProcessLog::file());
  return lines.empty() ? "" : lines.back();
}

TEST(TraceLine, HasTimePidThreadAndText) {
  const auto line = TraceFile::format_line("-- a: b", std::chrono::system_clock::now());
  const std::regex shape(R"(^\d\d:\d\d:\d\d\.\d\d\d pid=\d+ \[main\] -- a: b$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  std::string named;
  // The name belongs to the thread that sets it, so the naming and the formatting both happen
  // inside. The join comes before the result is read.
  std::thread([&] {
    set_current_thread_name("trace-watchdog");
    named = TraceFile::format_line("x", std::chrono::system_clock::now());
  }).join();
  EXPECT_NE(named.find(" [trace-watchdog] x"), std::string::npos) << named;
  std::string unnamed;
  // A thread that was given no name is shown by a number, as in ThreadId(7).
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_TRUE(std::regex_match(unnamed, std::regex(R"(ThreadId\(\d+\))"))) << unnamed;
}

TEST(TraceFileTest, RotatesOnlyAboveTheLimit) {
  TempDir dir;
  TraceFile log([&] { return std::optional(dir.path); }, [](std::string_view) {});
  const fs::path file = dir.path / "native-trace.log";
  const fs::path old = dir.path / "native-trace.log.old";

  { std::ofstream(file).put('x'); }
  // Sets the size to exactly 8388608 bytes without writing them. At this size the next line is
  // still appended, which takes the file over the limit; the line after that finds it too large,
  // moves it to .old and starts a new file.
  fs::resize_file(file, 8388608);
  log.write_line("kept");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(file), 8388608u);

  log.write_line("moved");
  ASSERT_TRUE(fs::exists(old));
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] moved"));
}

// The file is kept open between lines; a file moved or removed by someone else gets no more lines,
// the next line goes to a new file at the path.
TEST(TraceFileTest, FollowsTheFileAtThePath) {
  TempDir dir;
  TraceFile log([&] { return std::optional(dir.path); }, [](std::string_view) {});
  const fs::path file = dir.path / "native-trace.log";
  const fs::path moved = dir.path / "moved.log";
  log.write_line("one");
  log.write_line("two");
  fs::rename(file, moved);
  log.write_line("three");
  // This deletes the file that holds "three", so "four" has to start another one and is its single
  // line.
  fs::remove(file);
  log.write_line("four");
  const auto before = lines_of(moved);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before[1].ends_with("] two"));
  const auto after = lines_of(file);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].ends_with("] four"));
}

TEST(TraceFileTest, TellsTheFirstFailureOnceAndRetriesTheFolder) {
  TempDir dir;
  std::vector<std::string> notices;
  bool available = false;
  // The folder is asked for through this function, which reads the flag by reference; flipping the
  // flag later changes the answer for the same log object.
  TraceFile log([&]() -> std::optional<fs::path> { return available ? std::optional(dir.path) : std::nullopt; },
                [&](std::string_view n) { notices.emplace_back(n); });
  log.write_line("lost");
  log.write_line("lost too");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "[trace] трасса не ведётся: не удалось определить каталог логов приложения\n");
  available = true;
  log.write_line("found");
  // Lines written while the folder was unknown are not kept for later: the file starts with
  // "found".
  const auto lines = lines_of(dir.path / "native-trace.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] found"));
}

// Leaving a scope destroys its guard, and that writes the "<<" line with the duration and the last
// step. Steps go to the innermost open call, so "inner step" doesn't replace the step of the outer
// one.
TEST(TraceCalls, BeginEndAndSteps) {
  {
    auto outer = trace_call_begin("outer call");
    EXPECT_TRUE(last_line().ends_with("] >> outer call"));
    trace_step("reading");
    {
      auto inner = trace_call_begin("inner call");
      trace_step("inner step");
    }
    EXPECT_TRUE(std::regex_search(last_line(), std::regex(R"(<< inner call \d+ ms \(last step: inner step\)$)")))
        << last_line();
    trace_step("writing");  // lands on the outer call again
  }
  EXPECT_TRUE(std::regex_search(last_line(), std::regex(R"(<< outer call \d+ ms \(last step: writing\)$)")))
      << last_line();
}

TEST(TraceCalls, EndingTwiceWritesOneLine) {
  auto guard = trace_call_begin("once");
  trace_call_end(guard);
  const auto count = lines_of(ProcessLog::file()).size();
  // The guard is already closed by the call above, so the line count must stay as it was.
  trace_call_end(guard);
  EXPECT_EQ(lines_of(ProcessLog::file()).size(), count);
}

TEST(TraceCalls, StepWithoutACallChangesNothing) {
  const auto before = lines_of(ProcessLog::file()).size();
  // The new thread has begun no call, so the step has nothing to attach to. A step writes no line
  // of its own; it shows up in the end line or in a watchdog report.
  std::thread([] { trace_step("nobody"); }).join();
  EXPECT_EQ(lines_of(ProcessLog::file()).size(), before);
}

// The pass takes the current time as an argument, so the test moves the clock by hand and needs no
// sleeping. Times must go upwards, because a threshold that was reported once is not reported
// again: 2.1 s reports, 3.0 s is silent, 4.0 s reports.
TEST(TraceWatchdog, ReportsAtTwoFourEightSeconds) {
  auto guard = trace_call_begin("slow tool");
  trace_step("waiting");
  const auto start = guard.started;
  auto reports_at = [&](double seconds) {
    int n = 0;
    for (const auto& text : trace_watchdog_pass(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds)))) {
      // The pass may also return reports on other open calls, so the text is filtered by the name
      // of this one.
      if (text.starts_with("!! slow tool ")) {
        // The report gives whole seconds, cut down: 2.1 becomes 2 and 8.2 becomes 8.
        EXPECT_EQ(text, "!! slow tool still running after " + std::to_string(static_cast<int>(seconds)) +
                            "s, inside: waiting");
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(reports_at(1.5), 0);
  EXPECT_EQ(reports_at(2.1), 1);
  EXPECT_EQ(reports_at(3.0), 0);
  EXPECT_EQ(reports_at(4.0), 1);
  EXPECT_EQ(reports_at(7.0), 0);
  EXPECT_EQ(reports_at(8.2), 1);
  EXPECT_EQ(reports_at(9.0), 0);
}

TEST(TraceNoteCommand, CutsAndEscapes) {
  trace_note_command("page", std::string(1000, 'a'));
  EXPECT_TRUE(last_line().ends_with("-- page: " + std::string(400, 'a')));
  // A line break or an escape byte in a command is written as visible text, so the command stays
  // on one line and can't pass for a separate entry.
  trace_note_command("page", "first\n12:00:00.000 pid=1 [main] -- forged\x1b[31m");
  const auto line = last_line();
  EXPECT_TRUE(line.ends_with("-- page: first\\n12:00:00.000 pid=1 [main] -- forged\\u001b[31m")) << line;
  // Here are 401 characters, the last two taking two bytes each. The cut at 400 counts characters,
  // so one whole "я" stays; a cut at 400 bytes would split it. The label is escaped too.
  trace_note_command("p\r", std::string(399, 'b') + "яя");
  EXPECT_TRUE(last_line().ends_with("-- p\\r: " + std::string(399, 'b') + "я")) << last_line();
}

TEST(ArgsSummary, Table) {
  using nlohmann::json;
  // Values under path and ids are shown, while content, files, text and a bare string give just
  // their length in characters: "привет" is 6, though it takes 12 bytes. Keys come out sorted,
  // because nlohmann's default object is an ordered map.
  const std::pair<json, std::string> cases[] = {
      {json::parse(R"({"overwrite": true, "count": 3, "content": "hello"})"),
       "{content:<5 симв.>,count:3,overwrite:true}"},
      {json::parse(R"({"ids": ["a", "b"]})"), R"({ids:["a","b"]})"},
      {json::parse(R"({"files": ["x"]})"), "{files:[<1 симв.>]}"},
      {json(nullptr), "null"},
      {json::parse(R"({"path": "C:\\x \"y\""})"), R"({path:"C:\\x \"y\""})"},
      {json("привет"), "<6 симв.>"},
      {json::parse(R"({"a": {"path": "p", "text": "t"}})"), R"({a:{path:"p",text:<1 симв.>}})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(args_summary(value), expected) << value.dump();
  std::string long_path;
  for (int i = 0; i < 300; ++i) long_path += "ж";
  const auto long_summary = args_summary(json{{"path", long_path}});
  std::size_t chars = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so each character counts once.
  // "ж" is two bytes and adds 1; the whole summary, key and braces included, is cut to 120
  // characters.
  for (unsigned char c : long_summary) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 120u);
}

}  // namespace
}  // namespace nivora::tools
