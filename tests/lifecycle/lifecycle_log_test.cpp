// The lifecycle log: time format, key order, rotation at 8 MiB, silent failures, concurrent writers.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "src/lifecycle/lifecycle_log.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

// Checks the log by the bytes it leaves on disk. The LogTest cases append through
// append_lifecycle_event in a temp data folder and read the file back with the fixture's helpers;
// the rotation cases first lay down a file of a chosen size. The timestamp case needs no folder
// but changes the process-wide TZ, so it has to put it back.
class LogTest : public LifecycleTest {};

TEST(LocalTimestamp, OffsetsAndMilliseconds) {
  const char* saved = std::getenv("TZ");
  // Copied, because setenv may invalidate the text getenv pointed at; after that `saved` is only
  // compared with null.
  const std::string previous = saved != nullptr ? saved : "";
  // 2024-01-15 10:20:30.045 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1705314030045));
  // POSIX zone strings count west as positive, so the signs look reversed: MSK-3 is three hours
  // ahead (10:20 becomes 13:20), NST3:30 is behind (06:50).
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2024-01-15T10:20:30.045Z"},
      {"MSK-3", "2024-01-15T13:20:30.045+03:00"},
      {"NST3:30", "2024-01-15T06:50:30.045-03:30"},
  };
  for (const auto& [zone, expected] : cases) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(local_timestamp(when), expected) << zone;
  }
  // An unset TZ is removed again, since an empty one would mean something else.
  if (saved != nullptr) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(LogTest, KeysInByteOrderAndAnOwnAtKept) {
  append_lifecycle_event({{"session_id", "s"}, {"pid", 7}, {"event", "ui_ready"}, {"first", true}});
  // A record that brings its own "at" keeps it instead of getting the current time.
  append_lifecycle_event({{"event", "task_started"}, {"at", "2020-01-01T00:00:00.000Z"}, {"task_id", "t"}});
  const auto lines = raw_lines(log_file());  // the logs folder was created by the first append
  ASSERT_EQ(lines.size(), 2u);
  const std::regex first(
      R"re(^\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","event":"ui_ready","first":true,"pid":7,"session_id":"s"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_EQ(lines[1], R"({"at":"2020-01-01T00:00:00.000Z","event":"task_started","task_id":"t"})");
  EXPECT_EQ(read_text(log_file()).back(), '\n');
  EXPECT_EQ(read_text(log_file()).find('\r'), std::string::npos);
}

TEST_F(LogTest, RotatesOnlyAboveEightMebibytes) {
  const std::string old_generation = "old generation\n";
  write_text(log_file().string() + ".old", old_generation);
  // The filler plus its line end make exactly the limit, which does not rotate yet.
  write_text(log_file(), std::string(kLifecycleRotateAbove - 1, 'x') + "\n");  // exactly 8 MiB
  append_lifecycle_event({{"event", "a"}});
  // raw_lines drops the line end, hence the extra 1.
  EXPECT_EQ(std::filesystem::file_size(log_file()), kLifecycleRotateAbove + raw_lines(log_file()).back().size() + 1);
  EXPECT_EQ(read_text(log_file().string() + ".old"), old_generation);

  append_lifecycle_event({{"event", "b"}});  // now above 8 MiB: moved away first
  const auto fresh = raw_lines(log_file());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(fresh[0])["event"], "b");
  // The 15-byte old generation has been replaced, not appended to.
  EXPECT_GT(std::filesystem::file_size(log_file().string() + ".old"), kLifecycleRotateAbove);
}

TEST_F(LogTest, AnUnwritableLogIsSilent) {
  std::filesystem::create_directories(log_file());  // a folder where the file should be
  // The call must return normally without a file to write to.
  append_lifecycle_event({{"event", "lost"}});
  EXPECT_TRUE(std::filesystem::is_directory(log_file()));
}

TEST_F(LogTest, ConcurrentWritersAroundRotationLoseNoGeneration) {
  // One byte above the limit, so the first append rotates.
  write_text(log_file(), std::string(kLifecycleRotateAbove, 'x') + "\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) append_lifecycle_event({{"event", "e"}, {"n", t * 100 + i}});
    });
  }
  for (auto& thread : threads) thread.join();
  // One rotation moved the big file away; every record of every thread is in the new file, whole.
  EXPECT_EQ(raw_lines(log_file()).size(), 400u);
  for (const auto& line : raw_lines(log_file())) {
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
  // A second rotation would have put the small new file here.
  EXPECT_EQ(std::filesystem::file_size(log_file().string() + ".old"), kLifecycleRotateAbove + 1);
}

}  // namespace
}  // namespace nivora::lifecycle
