// The update outcome record: its text, reading it once, version triples and the installed verdict.
#include <gtest/gtest.h>

#include "src/auto_update/outcome.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::auto_update {
namespace {

// Records of an update attempt are written, taken back once and turned into a reply, while version
// parsing is tested on its own. The writer leaves one JSON object in the record file; taking the
// outcome parses it, compares the running version with the recorded one and deletes the file. A
// record that cannot be accepted gives no outcome and stays on disk. Because a successful take
// consumes the record, a test writes a new one before each take that should succeed.
class OutcomeTest : public lifecycle::LifecycleTest {
 protected:
  static std::filesystem::path record_file() { return data() / "auto-update.json"; }
};

TEST(ParseVersion, Table) {
  // Parsing does not fail: a part that is missing, not a number or too large counts as 0, and the
  // other parts keep their values. Lowercase v's in front are skipped, even two, but a capital V
  // is not, so "V1.7.0" gives 0, 7, 0. Digits at the start of a part count, so "1+build" is 1, and
  // a fourth part is ignored. The last two rows sit on either side of the largest 64-bit value.
  const std::pair<const char*, VersionTriple> cases[] = {
      {"1.7.0", {1, 7, 0}},
      {"1.7", {1, 7, 0}},
      {"1.7.0.9", {1, 7, 0}},
      {"  1.7.0\t", {1, 7, 0}},
      {"\u00a01.7.0\u2003", {1, 7, 0}},
      {"v1.7.0-beta.2", {1, 7, 0}},
      {"vv2.0.1+build.5", {2, 0, 1}},
      {"V1.7.0", {0, 7, 0}},
      {"1.10.0", {1, 10, 0}},
      {"01.002.0003", {1, 2, 3}},
      {"abc", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"1..3", {1, 0, 3}},
      {"1.x.3", {1, 0, 3}},
      {"18446744073709551615.1.1", {18446744073709551615ULL, 1, 1}},
      {"18446744073709551616.1.1", {0, 1, 1}},
  };
  for (const auto& [text, triple] : cases) EXPECT_EQ(parse_version(text), triple) << '"' << text << '"';
}

TEST_F(OutcomeTest, RecordTextForAnExitInstallHasNoErrorKey) {
  // The whole text is compared, so key order matters as well as content. An absent error or error
  // code leaves its key out instead of writing null.
  write_outcome_record(OutcomeRecord{"1.7.0", "1.6.7", UpdateTrigger::exit, std::nullopt, std::nullopt});
  EXPECT_EQ(read_text(record_file()), R"({"version":"1.7.0","from":"1.6.7","when":"exit"})");
  write_outcome_record(OutcomeRecord{"1.7.0", "1.6.7", UpdateTrigger::manual, "диск полон", std::nullopt});
  EXPECT_EQ(read_text(record_file()), R"({"version":"1.7.0","from":"1.6.7","when":"manual","error":"диск полон"})");
  write_outcome_record(OutcomeRecord{"1.7.0", "1.6.7", UpdateTrigger::exit, "нет доступа", "update_permission"});
  EXPECT_EQ(
      read_text(record_file()),
      R"({"version":"1.7.0","from":"1.6.7","when":"exit","error":"нет доступа","error_code":"update_permission"})");
}

TEST_F(OutcomeTest, InstalledWhenTheRunningVersionReachesTheRecordedOne) {
  // Installed means running >= recorded, compared as numbers: 1.9.5 is below 1.10.0, though text
  // order would say otherwise. "abc" parses to 0.0.0, so a running 0.0.1 counts as installed.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"1.7.0", "1.7.0", true},   {"1.7.0", "1.6.9", false},        {"1.7.0", "1.7.1", true}, {"1.7.0", "2.0.0", true},
      {"1.10.0", "1.9.5", false}, {"v1.7.0-beta.2", "1.7.0", true}, {"abc", "0.0.1", true},   {" 1.7 ", "1.7.0", true},
  };
  for (const auto& [recorded, running, installed] : cases) {
    write_outcome_record(OutcomeRecord{recorded, "1.6.7", UpdateTrigger::startup, std::nullopt, std::nullopt});
    const auto outcome = take_update_outcome(running);
    ASSERT_TRUE(outcome) << recorded;
    EXPECT_EQ(outcome->installed, installed) << recorded << " running " << running;
    EXPECT_FALSE(std::filesystem::exists(record_file())) << "read once, then deleted";
  }
}

TEST_F(OutcomeTest, ReplyCarriesTheErrorOrNullAndComesOnce) {
  // Other key order, an unknown key and a null error are all accepted. Running 1.6.7 is below
  // 1.7.0, hence installed is false.
  write_text(record_file(), R"({"when":"exit","error":null,"from":"1.6.7","version":"1.7.0","extra":1})");
  auto outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  // Unlike the record, the reply has both error keys even when there was no failure, with null as
  // their value.
  EXPECT_EQ(outcome_reply(*outcome).dump(),
            R"({"version":"1.7.0","from":"1.6.7","when":"exit","installed":false,"error":null,"error_code":null})");
  EXPECT_FALSE(take_update_outcome("1.6.7")) << "the second call of the run finds nothing";

  write_outcome_record(OutcomeRecord{"1.7.0", "1.6.7", UpdateTrigger::exit, "нет места", std::nullopt});
  outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome_reply(*outcome)["error"], "нет места");

  // The failure's kind comes back beside its text; a record of an older version has none.
  write_outcome_record(OutcomeRecord{"1.7.0", "1.6.7", UpdateTrigger::exit, "нет доступа", "update_permission"});
  outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome_reply(*outcome)["error_code"], "update_permission");
  // An error code of the wrong type is dropped and the rest of the record still counts; an error
  // text of the wrong type makes the whole record unreadable.
  write_text(record_file(), R"({"version":"1.7.0","from":"1.6.7","when":"exit","error":"нет места","error_code":5})");
  outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome_reply(*outcome)["error_code"], nullptr);
}

TEST_F(OutcomeTest, UnreadableRecordsStayAndGiveNothing) {
  // Missing fields, text that is not JSON, an unknown or absent "when", a numeric error and a
  // repeated key each make the record unreadable.
  const char* texts[] = {
      "{}",
      "not json",
      R"({"version":"1.7.0","from":"1.6.7","when":"later"})",
      R"({"version":"1.7.0","from":"1.6.7"})",
      R"({"version":"1.7.0","from":"1.6.7","when":"exit","error":5})",
      R"({"version":"1.7.0","version":"1.8.0","from":"1.6.7","when":"exit"})",
  };
  for (const char* text : texts) {
    write_text(record_file(), text);
    EXPECT_FALSE(take_update_outcome("1.6.7")) << text;
    EXPECT_EQ(read_text(record_file()), text) << "left in place";
  }
  // The last unreadable text is still on disk, so it has to go before the case of no record at all
  // can be tried.
  std::filesystem::remove(record_file());
  EXPECT_FALSE(take_update_outcome("1.6.7"));
}

}  // namespace
}  // namespace nivora::auto_update
