// The fake backend's vault rule that the page's replication is tested against end to end: conflicts by base
// revision, "gone" for deleted and erased ids, the erase floor, and paged pulls.
#include <gtest/gtest.h>

#include "tests/backend/fake_vault.hpp"

namespace nivora::fake {
namespace {

// A base of 0 says the client knows no earlier revision of the record. updatedAt is the same in
// every write, so the outcomes in these tests turn on revisions and not on times.
Json write(const std::string& id, std::int64_t base, const Json& data = Json{{"body", "x"}}) {
  return Json{{"id", id}, {"kind", "note"}, {"updatedAt", 10}, {"data", data}, {"baseRev", base}};
}
Json removal(const std::string& id, std::int64_t base) {
  return Json{{"id", id}, {"kind", "note"}, {"updatedAt", 11}, {"deleted", true}, {"baseRev", base}};
}

// The first write takes revision 1 and the second, based on it, takes 2. The third still names
// base 1, so it is refused, and the answer carries the record at revision 2 for the client to
// reconcile with.
TEST(FakeVault, AChangeOnAnOlderRevisionConflictsAndCarriesTheServersRecord) {
  FakeVault vault;
  EXPECT_EQ(vault.apply("a", "notes", write("n1", 0))["rev"], 1);
  EXPECT_EQ(vault.apply("a", "notes", write("n1", 1, {{"body", "second"}}))["status"], "applied");
  const Json stale = vault.apply("a", "notes", write("n1", 1, {{"body", "stale"}}));
  EXPECT_EQ(stale["status"], "conflict");
  EXPECT_EQ(stale["record"]["data"]["body"], "second");
  EXPECT_EQ(stale["record"]["rev"], 2);
  // Accounts and sections do not see each other.
  EXPECT_EQ(vault.apply("b", "notes", write("n1", 0))["status"], "applied");
  // Base 0 would be out of date for n1 in the notes of account a; here it is applied because this
  // section has no n1 yet.
  EXPECT_EQ(vault.apply("a", "calendar", write("n1", 0))["status"], "applied");
}

TEST(FakeVault, KeepsThePagesMillisecondTimesAsSent) {
  FakeVault vault;
  // The value does not fit in 32 bits and does not end in whole seconds, so narrowing or rounding
  // would show.
  const std::int64_t at = 1'797'000'000'123;
  Json change = write("n1", 0);
  change["updatedAt"] = at;
  vault.apply("a", "notes", change);
  // Removing an id that was never written is still recorded, and the pull returns it as a second
  // record.
  Json gone = removal("n2", 0);
  gone["updatedAt"] = at + 1;
  vault.apply("a", "notes", gone);
  const Json pulled = vault.changes("a", "notes", 0, 10);
  ASSERT_EQ(pulled["records"].size(), 2U);
  EXPECT_EQ(pulled["records"][0]["updatedAt"].get<std::int64_t>(), at);
  EXPECT_EQ(pulled["records"][1]["updatedAt"].get<std::int64_t>(), at + 1);
}

TEST(FakeVault, AWriteToADeletedOrErasedIdIsGoneUnlessMadeAfterTheErase) {
  FakeVault vault;
  vault.apply("a", "notes", write("n1", 0));
  vault.apply("a", "notes", removal("n1", 1));
  // Base 2 is the revision the removal produced, so this is no conflict: a deleted id refuses
  // writes even from an up-to-date client. Deleting it again is accepted.
  EXPECT_EQ(vault.apply("a", "notes", write("n1", 2))["status"], "gone");
  EXPECT_EQ(vault.apply("a", "notes", removal("n1", 2))["status"], "applied");

  vault.apply("a", "memory", write("settings", 0, {{"enabled", true}}));
  vault.erase("a", "memory");
  // Base 1 refers to a record from before the erase, so the write must not bring it back.
  EXPECT_EQ(vault.apply("a", "memory", write("settings", 1, {{"enabled", true}}))["status"], "gone");
  // A client that saw the erase starts from nothing: base 0 creates the record anew.
  EXPECT_EQ(vault.apply("a", "memory", write("settings", 0, {{"enabled", false}}))["status"], "applied");
}

// The two writes take revisions 1 and 2 and the erase takes 3, which becomes the floor. A push or
// pull that names a lower number comes from a client that has not seen the erase; naming 3 itself
// is enough.
TEST(FakeVault, APushFromBeforeTheEraseIsAnsweredErasedAndAPullFromBeforeItResets) {
  FakeVault vault;
  vault.apply("a", "finance", write("x", 0));
  vault.apply("a", "finance", write("y", 0));
  vault.erase("a", "finance");
  const Json floor = vault.changes("a", "finance", 0, 500)["floor"];
  EXPECT_EQ(floor, 3);
  // The erased key is absent from a normal answer, so it is read with a default here and tested by
  // presence below.
  EXPECT_TRUE(vault.batch("a", "finance", Json{{"changes", Json::array({write("z", 0)})}, {"floor", 0}})
                  .value("erased", false));
  EXPECT_FALSE(
      vault.batch("a", "finance", Json{{"changes", Json::array({write("z", 0)})}, {"floor", 3}}).contains("erased"));
  // A pull from 2 starts below the floor and is told to reset.
  EXPECT_TRUE(vault.changes("a", "finance", 2, 500)["reset"].get<bool>());
  EXPECT_FALSE(vault.changes("a", "finance", 3, 500)["reset"].get<bool>());
}

// Seeding numbers the five records 1 to 5 in array order. The starting revision is exclusive: from
// 0 with a limit of 2 come revisions 1 and 2 with more to follow, and from 4 comes only 5.
TEST(FakeVault, PullsComeInPagesInRevisionOrder) {
  FakeVault vault;
  Json records = Json::array();
  for (int i = 0; i < 5; ++i)
    records.push_back(Json{{"id", "r" + std::to_string(i)}, {"kind", "note"}, {"data", {{"body", i}}}});
  vault.seed("a", "notes", records);
  const Json first = vault.changes("a", "notes", 0, 2);
  EXPECT_TRUE(first["more"].get<bool>());
  ASSERT_EQ(first["records"].size(), 2u);
  EXPECT_EQ(first["records"][1]["rev"], 2);
  const Json last = vault.changes("a", "notes", 4, 2);
  EXPECT_FALSE(last["more"].get<bool>());
  EXPECT_EQ(last["records"].size(), 1u);
  // The last page reports revision 5, that of the newest record.
  EXPECT_EQ(last["rev"], 5);
}

}  // namespace
}  // namespace nivora::fake
