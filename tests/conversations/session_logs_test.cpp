// Session logs and task logs on real files.
#include <gtest/gtest.h>

#include <thread>

#include "src/conversations/session_logs.hpp"
#include "tests/conversations/temp_folder.hpp"

namespace nivora::conversations {
namespace {

// Fixture that gives each test its own "sessions" folder and a SessionLogs working in it. The
// folder is handed over as a callable returning an optional path, so a test can build a second
// instance over another path and see what happens there.
class SessionsTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    // The base must run first: it creates root, and folder is built from it.
    TempFolder::SetUp();
    folder = root / "sessions";
    fs::create_directories(folder);
    logs = std::make_unique<SessionLogs>([this] { return std::optional<fs::path>(folder); });
  }
  // Flattens the two-level result so that tests can compare text directly. An error is recorded as
  // a test failure and then comes back as nullopt, the same value as a missing log, so tests that
  // expect an error call logs->load themselves.
  std::optional<std::string> load(const std::string& id) {
    auto result = logs->load(id);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : std::nullopt;
  }
  fs::path folder;
  std::unique_ptr<SessionLogs> logs;
};

TEST_F(SessionsTest, AppendsAreKeptExactlyAndInOrder) {
  // Appending nothing succeeds but creates no file, so load still reports no log.
  ASSERT_TRUE(logs->append("c1", ""));
  EXPECT_FALSE(fs::exists(folder / "c1.jsonl"));
  EXPECT_FALSE(load("c1"));
  ASSERT_TRUE(logs->append("c1", "{\"v\":1}\n"));
  // There is no newline here, so "tail" continues this line: append adds no separator of its own.
  ASSERT_TRUE(logs->append("c1", "{\"v\":2}"));
  ASSERT_TRUE(logs->append("c1", "tail\n"));
  EXPECT_EQ(load("c1"), "{\"v\":1}\n{\"v\":2}tail\n");
}

TEST_F(SessionsTest, RewriteReplacesAndAnEmptyLogIsNotNoLog) {
  ASSERT_TRUE(logs->append("c1", "a\n"));
  ASSERT_TRUE(logs->write("c1", ""));
  // An optional holding "" differs from the nullopt of an id that was never written.
  EXPECT_EQ(load("c1"), "");
  EXPECT_FALSE(fs::exists(folder / "c1.jsonl.tmp"));
  ASSERT_TRUE(logs->write("c1", "b\n"));
  EXPECT_EQ(load("c1"), "b\n");
}

TEST_F(SessionsTest, IdsFollowTheSessionRule) {
  EXPECT_TRUE(logs->append("index", "x"));  // allowed here, unlike the chat store
  // Every id that becomes a file name is checked before any file is touched: no dots, no separators.
  for (const std::string& bad : {std::string(81, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                 std::string(".."), std::string("../x"), std::string("a\\b"), std::string("a b")}) {
    auto result = logs->load(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Некорректный id чата");
    // The three calls run in order while the list is built, so they have all finished before the
    // first result is checked.
    for (auto failed : {logs->append(bad, "x\n"), logs->write(bad, "x\n"), logs->remove(bad)}) {
      ASSERT_FALSE(failed) << bad;
      EXPECT_EQ(failed.error(), "Некорректный id чата");
    }
  }
  // Joined to folder, the id "../x" would name x.jsonl in the parent, so a file created for it
  // would appear here.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x.jsonl"));
}

TEST_F(SessionsTest, ThirtyTwoMebibytesIsTheLoadLimit) {
  // Both files are written past SessionLogs, at the limit and one byte over it: 32 * 1048576 =
  // 33554432, hence 33554433 in the error text.
  write(folder / "edge.jsonl", std::string(SessionLogs::kMaxLogBytes, 'x'));
  write(folder / "big.jsonl", std::string(SessionLogs::kMaxLogBytes + 1, 'x'));
  EXPECT_EQ(load("edge")->size(), SessionLogs::kMaxLogBytes);
  auto big = logs->load("big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Файл памяти чата слишком большой: 33554433 байт");
  EXPECT_TRUE(fs::exists(folder / "big.jsonl"));
}

TEST_F(SessionsTest, NonUtf8AndUnreadableLogsAreErrorsNotNoLog) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and not a continuation byte.
  write(folder / "bad.jsonl", "\xc3\x28");
  EXPECT_EQ(logs->load("bad").error(), "stream did not contain valid UTF-8");
  // A log whose status cannot be read must not look absent: the page would start it afresh.
  SessionLogs through_file([this] { return std::optional<fs::path>(folder / "bad.jsonl"); });
  // A regular file stands where the folder should be, so the lookup of a log under it fails with
  // ENOTDIR (20 on Linux), not with "no such file".
  auto result = through_file.load("x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error 20)"), std::string::npos) << result.error();
}

TEST_F(SessionsTest, DeleteOfAMissingLogSucceeds) {
  ASSERT_TRUE(logs->append("c1", "a"));
  ASSERT_TRUE(logs->remove("c1"));
  EXPECT_FALSE(fs::exists(folder / "c1.jsonl"));
  EXPECT_TRUE(logs->remove("c1"));
}

TEST_F(SessionsTest, PruneDeletesTheLogsOfChatsNotKept) {
  for (const char* name : {"a.jsonl", "b.jsonl", "c.jsonl", "c.jsonl.tmp", "notes.txt"}) write(folder / name, "x");
  auto deleted = logs->prune({"a", "b"});
  ASSERT_TRUE(deleted);
  // The two are c.jsonl and its leftover c.jsonl.tmp; notes.txt is no log and stays.
  EXPECT_EQ(*deleted, 2u);
  EXPECT_TRUE(fs::exists(folder / "a.jsonl"));
  EXPECT_TRUE(fs::exists(folder / "b.jsonl"));
  EXPECT_FALSE(fs::exists(folder / "c.jsonl"));
  EXPECT_FALSE(fs::exists(folder / "c.jsonl.tmp"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  SessionLogs missing([this] { return std::optional<fs::path>(root / "nowhere"); });
  // A folder that does not exist means zero deletions; 99 would reveal an error instead.
  EXPECT_EQ(missing.prune({}).value_or(99), 0u);
}

TEST_F(SessionsTest, ConcurrentAppendsToOneLogNeverInterleave) {
  const std::string line_a(4096, 'a');
  const std::string line_b(4096, 'b');
  std::vector<std::thread> writers;
  for (const auto* line : {&line_a, &line_b}) {
    writers.emplace_back([&, line] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(logs->append("c1", *line + "\n"));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string text = *load("c1");
  std::size_t lines = 0;
  // A record is 4096 letters and a newline, so steps of 4097 land on record starts in whatever
  // order the threads took turns. A split record would mix letters inside a slice, and a lost one
  // would bring the count below 2 * 50.
  for (std::size_t at = 0; at < text.size(); at += 4097, ++lines) {
    const char first = text[at];
    EXPECT_EQ(text.substr(at, 4096), std::string(4096, first));
  }
  EXPECT_EQ(lines, 100u);
}

TEST_F(SessionsTest, TaskLogNamesAndSortedIndentedContent) {
  const auto now = std::chrono::system_clock::now();
  auto path = write_task_log(root, nlohmann::json::parse(R"({"id":"t-1","z":1,"a":{"y":2,"b":3}})"), now);
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->filename().string().ends_with("-t-1.json"));
  // The time stamp depends on the clock, so its length is compared and not its digits.
  EXPECT_EQ(path->filename().string().size(), std::string("20240101-000000-t-1.json").size());
  EXPECT_EQ(read(*path), "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"id\": \"t-1\",\n  \"z\": 1\n}");
  // A number, no id, a backslash and a dot: none can serve as a name, so "task" is used.
  for (const char* task : {R"({"id":5})", R"({})", R"({"id":"a\\b"})", R"({"id":"a.b"})"}) {
    auto named = write_task_log(root, nlohmann::json::parse(task), now);
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->filename().string().ends_with("-task.json")) << task;
  }
  auto again = write_task_log(root, nlohmann::json::parse(R"({"id":"t-1","second":true})"), now);
  // The same time and id give the same path, so the second log lands in the first one's file.
  EXPECT_EQ(*again, *path);
  EXPECT_NE(read(*path).find("second"), std::string::npos);
  EXPECT_EQ(write_task_log(std::nullopt, {}, now).error(), "Не удалось определить каталог приложения");
}

}  // namespace
}  // namespace nivora::conversations
