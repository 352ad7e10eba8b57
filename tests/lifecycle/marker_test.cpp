// The live-process marker: field order, omitted optionals, strict reading, safe concurrent writes.
#include <gtest/gtest.h>

#include <thread>

#include "src/lifecycle/marker.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

// Writes ProcessMarker values into the temp data folder and reads them back, comparing the file's
// text as well as the parsed value. The writer uses a .tmp file beside the marker, which is gone
// after a successful write; when it cannot be created, the earlier marker stays as it was. The
// reader gives nullopt for a missing file and for text it does not accept, so callers get a
// complete marker or none.
class MarkerTest : public LifecycleTest {};

// Sets every optional field, so one lost in writing or reading breaks the comparison. debug_build
// and clean_exit keep their default, false.
ProcessMarker full_marker() {
  ProcessMarker m;
  m.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.pid = 4242;
  m.started_at = "2026-01-02T03:04:05.006+03:00";
  m.version = "1.6.7";
  m.executable = "/opt/nivora/nivora";
  m.parent_pid = 1;
  m.parent_name = "systemd";
  m.parent_executable = "/usr/lib/systemd/systemd";
  m.e2e = true;
  m.active_tasks = {"A", "B"};
  m.expected_exit = "tray_menu";
  m.expected_exit_detail = "d";
  m.exit_requested_event_seen = true;
  m.ui_ready = true;
  return m;
}

TEST_F(MarkerTest, FileFormInFieldOrder) {
  write_process_marker(full_marker());
  // Compared as text, because comparing parsed objects would hide a change in field order.
  EXPECT_EQ(
      read_text(marker_file()),
      R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","pid":4242,"started_at":"2026-01-02T03:04:05.006+03:00",)"
      R"("version":"1.6.7","executable":"/opt/nivora/nivora","parent_pid":1,"parent_name":"systemd",)"
      R"("parent_executable":"/usr/lib/systemd/systemd","debug_build":false,"e2e":true,"active_tasks":["A","B"],)"
      R"("expected_exit":"tray_menu","expected_exit_detail":"d","exit_requested_event_seen":true,)"
      R"("clean_exit":false,"ui_ready":true})");
  EXPECT_FALSE(std::filesystem::exists(marker_file().string() + ".tmp"));
  EXPECT_EQ(read_process_marker(marker_file()), full_marker());
}

TEST_F(MarkerTest, AbsentOptionalsAreLeftOut) {
  ProcessMarker m;
  m.session_id = "s";
  write_process_marker(m);
  const auto text = read_text(marker_file());
  for (const char* key : {"parent_pid", "parent_name", "parent_executable", "expected_exit", "expected_exit_detail"}) {
    // The quotes are part of the search, so "expected_exit" cannot match inside
    // "expected_exit_detail".
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  EXPECT_EQ(read_process_marker(marker_file()), m);
}

TEST_F(MarkerTest, ReadingIsStrict) {
  // Kept without braces so that each case can add a field. These fields alone make a readable
  // marker.
  const std::string base =
      R"("session_id":"s","pid":1,"started_at":"t","version":"v","executable":"e","debug_build":false,"e2e":false)";
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"parent_pid":null,"expected_exit":null})", true},
      {"{}", false},
      {"{" + base, false},
      {"not json", false},
      {"{" + base + R"(,"pid":2})", false},                 // a field given twice
      {"{" + base + R"(,"ui_ready":"yes"})", false},        // wrong type
      {"{" + base + R"(,"active_tasks":["a",1]})", false},  // wrong element type
      {R"({"session_id":"s","pid":-1,"started_at":"t","version":"v","executable":"e","debug_build":false,"e2e":false})",
       false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    write_text(marker_file(), c.text);
    EXPECT_EQ(read_process_marker(marker_file()).has_value(), c.readable) << c.text;
  }
  // Fields outside the base fall back to defaults when absent, here false and an empty list.
  write_text(marker_file(), "{" + base + "}");
  const auto lacking = read_process_marker(marker_file());
  ASSERT_TRUE(lacking);
  EXPECT_FALSE(lacking->ui_ready);
  EXPECT_TRUE(lacking->active_tasks.empty());
  EXPECT_EQ(read_process_marker(root / "missing.json"), std::nullopt);
}

TEST_F(MarkerTest, AFailedTemporaryWriteKeepsTheOldMarker) {
  write_process_marker(full_marker());
  const auto before = read_text(marker_file());
  // A folder at the temporary's path makes the write fail even for a user who may write anywhere.
  std::filesystem::create_directories(marker_file().string() + ".tmp");  // the temporary cannot be created
  ProcessMarker other;
  other.session_id = "other";
  write_process_marker(other);
  EXPECT_EQ(read_text(marker_file()), before);
}

TEST_F(MarkerTest, ConcurrentWritersLeaveOneWholeMarker) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      ProcessMarker m = full_marker();
      for (int i = 0; i < 40; ++i) {
        // The list length depends on the thread, from 1 task to 8, so files differ in size and a
        // short write over a longer one would leave a tail that fails to parse.
        m.active_tasks.assign(static_cast<std::size_t>(t + 1), "task-" + std::to_string(i));
        write_process_marker(m);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Any thread's write may land last, so the content is not compared, only that it reads as a
  // whole marker.
  EXPECT_TRUE(read_process_marker(marker_file()).has_value()) << read_text(marker_file());
  EXPECT_FALSE(std::filesystem::exists(marker_file().string() + ".tmp"));
}

}  // namespace
}  // namespace nivora::lifecycle
