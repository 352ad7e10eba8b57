// The previous-run verdict: the classification table, the choice of evidence and the summary's form.
#include <gtest/gtest.h>

#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/verdict.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

using nlohmann::json;

// Feeds hand-written log records and markers to judge_previous_session and checks which evidence
// it believes. The running session is called "current" and the judged one "prev"; a helper appends
// the records to the fixture's log, so their order in a test is their order in the file. A
// watchdog record decides first, then a clean exit or an exit request, and with none of these the
// run counts as vanished. The last test checks the naming of exit codes directly, without any log.
class VerdictTest : public LifecycleTest {
 protected:
  // Appends, so several calls in one test build up one log; a test that needs an empty log must
  // remove the file first.
  void log(std::initializer_list<json> lines) {
    std::filesystem::create_directories(log_file().parent_path());
    std::ofstream out(log_file(), std::ios::app | std::ios::binary);
    for (const auto& line : lines) out << line.dump() << "\n";
  }
  std::optional<PreviousSessionSummary> judge(const std::optional<ProcessMarker>& marker) {
    return judge_previous_session("current", marker, log_file());
  }
  // The live task "M" appears in no log record of these tests, so finding it in a verdict shows
  // that the marker's list was used.
  static ProcessMarker marker(bool clean, bool requested, std::optional<std::string> intent = std::nullopt) {
    ProcessMarker m;
    m.session_id = "prev";
    m.pid = 500;
    m.version = "1.6.6";
    m.clean_exit = clean;
    m.exit_requested_event_seen = requested;
    m.expected_exit = std::move(intent);
    m.active_tasks = {"M"};
    return m;
  }
  static json watchdog(json fields) {
    json r{{"event", "process_exit_observed"}, {"session_id", "prev"}, {"at", "2026-01-01T10:00:00.000Z"}};
    // The given fields are merged over the defaults, so a case may replace a default as well as
    // add to it.
    r.update(fields);
    return r;
  }
};

TEST_F(VerdictTest, MarkerAndWatchdogTable) {
  struct Case {
    const char* name;
    ProcessMarker marker;
    std::optional<json> watchdog_fields;
    std::string source;
    std::string classification;
  };
  // Exit codes are written unsigned, as the log holds them: 3221225477 is 0xC0000005 and
  // 4294967295 is -1 in signed 32-bit form. The rows also fix the precedence: a classification in
  // the watchdog's record beats everything else, an intent beats an antivirus threat, and a threat
  // beats the exit code. An exit code that is text counts as unavailable, not as zero.
  const Case cases[] = {
      {"clean exit with intent", marker(true, true, "panel_menu"), std::nullopt, "exit_event", "expected_exit"},
      {"clean without intent", marker(true, true), std::nullopt, "exit_event", "clean_exit_without_intent"},
      {"requested then killed", marker(false, true), std::nullopt, "exit_event", "exit_requested_then_killed"},
      {"marker left by a killed process", marker(false, false), std::nullopt, "no_record",
       "vanished_without_exit_record"},
      {"intent recorded, then vanished", marker(false, false, "panel_menu"), std::nullopt, "no_record",
       "vanished_without_exit_record"},
      {"access violation", marker(false, false), json{{"exit_code", 3221225477u}}, "watchdog", "access_violation"},
      {"minus one", marker(false, false), json{{"exit_code", 4294967295u}}, "watchdog", "external_termination_likely"},
      {"unknown exception", marker(false, false), json{{"exit_code", 0xC000013Au}}, "watchdog", "windows_exception"},
      {"two", marker(false, false), json{{"exit_code", 2}}, "watchdog", "nonzero_exit"},
      {"zero", marker(false, false), json{{"exit_code", 0}}, "watchdog", "terminated_with_zero_code"},
      {"panic code", marker(false, false), json{{"exit_code", 101}}, "watchdog", "runtime_panic_exit"},
      {"threat", marker(false, false), json{{"exit_code", 1}, {"antivirus", {{"threat", "Trojan:X"}}}}, "watchdog",
       "antivirus_quarantine"},
      {"intent beats threat", marker(false, false, "tray_menu"),
       json{{"exit_code", 1}, {"antivirus", {{"threat", "T"}}}}, "watchdog", "expected_exit_abrupt"},
      {"own classification", marker(true, true, "tray_menu"), json{{"exit_code", 0}, {"classification", "custom"}},
       "watchdog", "custom"},
      {"no exit code", marker(false, false), json{{"exit_code", "n/a"}}, "watchdog", "exit_code_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same session id, so a watchdog record left from the case before would
    // decide this one too.
    std::filesystem::remove(log_file());
    log({{{"event", "process_start"}, {"session_id", "prev"}, {"pid", 500}, {"at", "start"}}});
    if (c.watchdog_fields) log({watchdog(*c.watchdog_fields)});
    const auto verdict = judge(c.marker);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->source, c.source);
    EXPECT_EQ(verdict->classification, c.classification);
    // The flag holds for clean exits as well: it tells that a marker was handed in, not how the
    // run ended.
    EXPECT_TRUE(verdict->leftover_marker);
    EXPECT_EQ(verdict->active_tasks, std::vector<std::string>{"M"});
    EXPECT_EQ(verdict->expected_exit, c.marker.expected_exit);
  }
}

TEST_F(VerdictTest, WatchdogFactsAreCopied) {
  log({watchdog({{"exit_code", 3221225477u}, {"exit_code_hex", "0xC0000005"}, {"antivirus", {{"threat", "Bad"}}}})});
  const auto verdict = judge(marker(false, false));
  ASSERT_TRUE(verdict);
  // The code stays the positive number from the log; narrowed to signed 32 bits it would read
  // -1073741819.
  EXPECT_EQ(verdict->exit_code, 3221225477);
  EXPECT_EQ(verdict->exit_code_hex, "0xC0000005");
  EXPECT_EQ(verdict->antivirus, "Bad");
  EXPECT_EQ(verdict->ended_at, "2026-01-01T10:00:00.000Z");
}

TEST_F(VerdictTest, WithoutMarkerTheLogDecides) {
  // With no marker, everything must be gathered from these records. They include a task of another
  // session, a request aimed at another process and a start of the running session, none of which
  // may reach the verdict.
  log({
      {{"event", "process_start"}, {"session_id", "prev"}, {"pid", 321}, {"at", "T0"}, {"version", "1.5.0"}},
      {{"event", "task_started"}, {"session_id", "prev"}, {"task_id", "A"}},
      {{"event", "task_started"}, {"session_id", "prev"}, {"task_id", "B"}},
      {{"event", "task_finished"}, {"session_id", "prev"}, {"task_id", "A"}},
      {{"event", "exit_intent"}, {"session_id", "prev"}, {"reason", "updater_install"}},
      {{"event", "exit_intent"}, {"session_id", "prev"}, {"reason", "panel_menu"}},
      {{"event", "panic"}, {"session_id", "prev"}},
      {{"event", "memory"}, {"session_id", "prev"}, {"app_mb", 10}, {"webview_mb", 20}},
      {{"event", "memory"}, {"session_id", "prev"}, {"app_mb", 11}, {"webview_mb", 22}},
      {{"event", "webview_process_failed"}, {"session_id", "prev"}},
      {{"event", "ui_ready"}, {"session_id", "prev"}},
      {{"event", "shell_exit_requested"}, {"session_id", "prev"}, {"code", 0}},
      {{"event", "external_exit_request"}, {"target_pid", 321}, {"source", "installer"}},
      {{"event", "external_exit_request"}, {"target_pid", 999}, {"source", "other"}},
      {{"event", "task_started"}, {"session_id", "someone-else"}, {"task_id", "Z"}},
      {{"event", "process_start"}, {"session_id", "current"}, {"pid", 1}},
  });
  const auto verdict = judge(std::nullopt);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->session_id, "prev");
  // A was started and finished, B only started, and Z belongs to another session.
  EXPECT_EQ(verdict->active_tasks, std::vector<std::string>{"B"});
  EXPECT_EQ(verdict->expected_exit, "updater_install") << "the first intent wins";
  // There is no watchdog record, so the logged exit request decides, and nothing shows that the
  // exit was completed.
  EXPECT_EQ(verdict->classification, "exit_requested_then_killed");
  EXPECT_EQ(verdict->exit_request_code, 0);
  EXPECT_EQ(verdict->panics, 1u);
  // Of the two memory records the later one counts: 11 and 22, not 10 and 20.
  EXPECT_EQ(verdict->app_memory_mb, 11u);
  EXPECT_EQ(verdict->webview_memory_mb, 22u);
  EXPECT_EQ(verdict->webview_failures, 1u);
  EXPECT_TRUE(verdict->ui_ready);
  EXPECT_EQ(verdict->version, "1.5.0");
  EXPECT_EQ(verdict->started_at, "T0");
  EXPECT_FALSE(verdict->leftover_marker);
  // External requests carry no session id. They are matched by process id: 321 is the one in this
  // session's start record, 999 is not.
  EXPECT_EQ(verdict->external_exit_requests, std::vector<std::string>{"installer"});

  // The summary's form: field order, optionals left out.
  const auto form = summary_to_json(*verdict).dump();
  // The fields stand in a fixed order, and expected_exit follows source directly because no exit
  // code is known.
  EXPECT_TRUE(form.starts_with(
      R"({"session_id":"prev","classification":"exit_requested_then_killed","source":"exit_event","expected_exit":"updater_install")"))
      << form;
  EXPECT_EQ(form.find("exit_code\""), std::string::npos);
  EXPECT_EQ(form.find("antivirus"), std::string::npos);
}

TEST_F(VerdictTest, NoVerdictOnTheFirstRunOrWithOnlyTheCurrentSession) {
  // At this point the log file does not exist yet, which must give no verdict rather than an
  // error.
  EXPECT_EQ(judge(std::nullopt), std::nullopt);
  log({{{"event", "process_start"}, {"session_id", "current"}, {"pid", 1}}});
  EXPECT_EQ(judge(std::nullopt), std::nullopt);
  // Even a marker of a clean exit gives no verdict when there is no log path.
  EXPECT_EQ(judge_previous_session("current", marker(true, true), std::nullopt), std::nullopt) << "no logs folder";
}

TEST_F(VerdictTest, OnlyTheLastWindowOfABigLogIsRead) {
  log({{{"event", "process_start"}, {"session_id", "ancient"}, {"pid", 1}}});
  std::filesystem::create_directories(log_file().parent_path());
  {
    std::ofstream out(log_file(), std::ios::app | std::ios::binary);
    // The filler ends its lines with CR LF, unlike the other records, so the reader has to accept
    // both endings.
    const std::string filler = json{{"event", "filler"}, {"pad", std::string(1000, 'p')}}.dump() + "\r\n";
    for (std::size_t written = 0; written < 5 * 1024 * 1024; written += filler.size()) out << filler;
  }
  log({{{"event", "process_start"}, {"session_id", "recent"}, {"pid", 2}}});
  const auto records = read_log_tail(log_file());
  // A filler line is 1029 bytes, so over 5000 of them are written. Fewer than 260 records means
  // that less than about 268 kB at the end was parsed.
  EXPECT_LT(records.size(), 260u);
  EXPECT_EQ(records.back()["session_id"], "recent");
  const auto verdict = judge(std::nullopt);
  ASSERT_TRUE(verdict);
  // "ancient" started the log and lies far before the part that is read, so it cannot be chosen.
  EXPECT_EQ(verdict->session_id, "recent");
  log({{{"event", "process_start"}, {"session_id", "current"}, {"pid", 3}}});
  std::filesystem::resize_file(log_file(), 200);  // now only "ancient" and a torn line
  // The file is now short enough to be read from its start. The cut falls inside the first filler
  // line, and that incomplete line is skipped without spoiling the whole record before it.
  EXPECT_EQ(judge(std::nullopt)->session_id, "ancient");
}

TEST(ExitClassification, FlagsComeBeforeCodes) {
  // Judging by the results, the flags stand for intent, exit request, clean exit and antivirus, in
  // that order. Code 5 gives a different name in each of the first three lines, so the flags are
  // looked at before the code.
  EXPECT_EQ(exit_classification_name(5, {true, false, true, false}), "expected_exit");
  EXPECT_EQ(exit_classification_name(5, {false, false, true, true}), "antivirus_quarantine");
  EXPECT_EQ(exit_classification_name(5, {false, false, true, false}), "clean_exit_without_intent");
  EXPECT_EQ(exit_classification_name(0, {false, true, false, false}), "exit_requested_then_killed");
  EXPECT_EQ(exit_classification_name(-1, {}), "external_termination_likely");
  // The function takes a signed code, so values above 0x7FFFFFFF are cast and arrive as negative
  // numbers.
  EXPECT_EQ(exit_classification_name(static_cast<std::int32_t>(0xC00000FDu), {}), "stack_overflow");
  EXPECT_EQ(exit_classification_name(static_cast<std::int32_t>(0xE06D7363u), {}), "native_cpp_exception");
  EXPECT_EQ(exit_classification_name(static_cast<std::int32_t>(0xC0000409u), {}), "stack_buffer_overrun_or_fast_fail");
}

}  // namespace
}  // namespace nivora::lifecycle
