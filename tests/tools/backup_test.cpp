// The backup store: moves and journal lines, pruning limits, the repaired failure paths, and the backup tools.
#include "tools/backup.hpp"

#include <gtest/gtest.h>

#include "tests/tools/temp_data.hpp"
#include "tools/backup_tools.hpp"
#include "tools/preview.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Gives the tests two views of the journal: raw lines, for checking the exact text, and ids from
// read_journal, for checking what the store itself makes of it.
class BackupTest : public test::TempDataTest {
 protected:
  BackupStore store() { return *find_backup_store(); }
  std::vector<std::string> journal_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(store().journal()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A fabricated entry with a copy of `bytes` nominal size.
  BackupEntry fabricate(const std::string& id, std::int64_t created_at, std::uint64_t bytes) {
    // The file on disk is one byte long; the nominal size goes only into the journal. This lets
    // the pruning tests work with gigabytes without writing them.
    write_file(*backup_files_dir(store()) / id, "x");
    BackupEntry e{id, created_at, "write_file", (work / id).string(), "file", bytes};
    EXPECT_TRUE(journal_append(store(), e).has_value());
    return e;
  }
  std::vector<std::string> journal_ids() {
    std::vector<std::string> ids;
    for (const auto& e : read_journal(store())) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(BackupTest, InsureFileMovesTheFileAndWritesOneJournalLine) {
  const auto file = work / "отчёт.txt";
  write_file(file, "old");
  // The result has two layers: the outer one holds an error if insuring failed, the inner one is
  // empty if there was nothing to insure. Both are checked before the id is read with **id.
  auto id = insure_file(file, "write_file");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(id->has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(store().root / "files" / **id), "old");
  const auto lines = journal_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line is compared as text, so key order matters too. Only the value of created_at is
  // skipped, since it depends on the clock. The 3 in bytes is the size of "old".
  EXPECT_TRUE(lines[0].starts_with(R"({"id":")" + **id + R"(","created_at":)")) << lines[0];
  EXPECT_NE(
      lines[0].find(R"("operation":"write_file","original_path":")" + file.string() + R"(","kind":"file","bytes":3})"),
      std::string::npos)
      << lines[0];
  EXPECT_TRUE(id->value().ends_with("-отчёт.txt"));
}

TEST_F(BackupTest, NothingToInsureForMissingPathsAndFolders) {
  // Nothing to insure is a success with an empty id, not an error, so a caller may go on and
  // create the file.
  EXPECT_EQ(insure_file(work / "none", "write_file").value(), std::nullopt);
  fs::create_directories(work / "dir");
  EXPECT_EQ(insure_file(work / "dir", "write_file").value(), std::nullopt);
  EXPECT_EQ(insure_before_change(work / "dir", "word_save").value(), std::nullopt);
  EXPECT_TRUE(journal_lines().empty());
}

TEST_F(BackupTest, ReadOnlyFileIsRefusedAndStays) {
  const auto file = work / "ro.txt";
  write_file(file, "keep");
  // On POSIX a rename needs write access to the folder, not to the file, so the move itself would
  // go through. The refusal has to come from a check of the file's own permissions.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(insure_file(file, "write_file").error(), read_only_message(file, "изменять его"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(BackupTest, InsideTheStoreIsRefusedInEveryForm) {
  const auto s = store();
  const auto refusal = backup_store_refusal(s);
  // No such file exists in the store, yet the answer is the refusal and not the empty id of a
  // missing path. The store check therefore has to come before the existence check.
  EXPECT_EQ(insure_file(s.root / "files" / "x", "write_file").error(), refusal);
  std::string upper = s.root.string() + "/JOURNAL.jsonl";
  EXPECT_TRUE(store_contains(upper, s.root));
  EXPECT_TRUE(store_contains(s.root.string() + "/", s.root));
  // The sibling folder begins with the same characters as the root, so a plain text prefix test
  // would wrongly match it. The match must end at a path separator.
  EXPECT_FALSE(store_contains(s.root.string() + "-old/x", s.root));
  // The parent folder is not inside the store but contains it, and moving it would take the store
  // along.
  EXPECT_TRUE(refuse_store_source(s, s.root.parent_path()).error().starts_with("Папка "));
}

TEST_F(BackupTest, RefusalTextCountsAndSizes) {
  EXPECT_NE(backup_store_refusal(store()).find("сейчас копий: 0, около 0 КБ."), std::string::npos);
  // Sizes are rounded up, so one byte shows as 1 КБ. The unit changes at the exact power:
  // 1'048'575 bytes still shows as 1024 КБ, and one byte over 1 МБ shows as 2 МБ. Gigabytes carry
  // a decimal comma.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 КБ"},         {1, "1 КБ"},         {1'048'575, "1024 КБ"},
      {1'048'576, "1 МБ"}, {1'048'577, "2 МБ"}, {1'610'612'736, "1,5 ГБ"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(backup_size_text(bytes), text) << bytes;
}

TEST_F(BackupTest, BackupIdShortensLongNames) {
  // With ".txt" the name is 70 characters long. The id keeps the first 48 of the stem, an ellipsis
  // and the extension.
  const std::string base70(66, 'a');
  const auto id = new_backup_id(work / (base70 + ".txt"), 0);
  EXPECT_TRUE(id.ends_with("-" + std::string(48, 'a') + "….txt")) << id;
  // An extension this long, 13 letters after the dot, is dropped instead of being carried into the
  // id.
  const auto no_ext = new_backup_id(work / (std::string(60, 'b') + ".abcdefghijklm"), 0);
  EXPECT_TRUE(no_ext.ends_with("-" + std::string(48, 'b') + "…")) << no_ext;
  // Name and time are the same, so the id needs a further distinguishing part; otherwise two
  // copies made in one second would land on the same path.
  EXPECT_NE(new_backup_id(work / "a", 5), new_backup_id(work / "a", 5));
}

TEST_F(BackupTest, PruneBoundaries) {
  // A fixed time makes the ages exact to the second, which the boundary cases depend on.
  const std::int64_t now = 1'800'000'000;
  constexpr std::uint64_t kGiB = 1'073'741'824;
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>> entries;  // id, age, bytes
    std::vector<std::string> kept;
  };
  // 7'776'000 is 90 days and 604'800 is 7 days in seconds; a negative age lies in the future. In
  // the fourth case the total is 2 GiB and one byte. Dropping "old" leaves 1 GiB and one byte, so
  // "mid" stays although it is also past 7 days: pruning for size stops once the total fits. In
  // the last case 4 GiB stays, because both entries are within the protected week.
  const Case cases[] = {
      {"90 days exactly stays, one second more goes", {{"a", 7'776'000, 1}, {"b", 7'776'001, 1}}, {"a"}},
      {"future entries stay", {{"f", -100, 1}}, {"f"}},
      {"2 GiB exactly is not over", {{"o", 30 * 86400, 2 * kGiB}}, {"o"}},
      {"one byte over drops the oldest past 7 days",
       {{"old", 30 * 86400, kGiB}, {"mid", 20 * 86400, kGiB}, {"new", 86400, 1}},
       {"mid", "new"}},
      {"the last 7 days stay even over the limit", {{"w1", 604'800, 2 * kGiB}, {"w2", 10, 2 * kGiB}}, {"w1", "w2"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a deleted store, so sizes left by the previous one do not count
    // towards the limit.
    fs::remove_all(store().root);
    for (const auto& [id, age, bytes] : c.entries) fabricate(id, now - age, bytes);
    prune_backups(store(), now);
    auto kept = journal_ids();
    // Both lists are sorted because only the set of survivors matters here, not the journal order.
    std::ranges::sort(kept);
    auto expected = c.kept;
    std::ranges::sort(expected);
    EXPECT_EQ(kept, expected) << c.what;
    for (const auto& [id, age, bytes] : c.entries) {
      const bool stays = std::ranges::find(c.kept, id) != c.kept.end();
      // The journal line and the copy must go or stay together: a lone copy could not be found by
      // id, and a lone line would point to nothing.
      EXPECT_EQ(fs::exists(store().root / "files" / id), stays) << c.what << " " << id;
    }
  }
}

TEST_F(BackupTest, GarbledLinesAreSkippedAndDuplicatesRejected) {
  const std::string good = R"({"id":"i1","created_at":5,"operation":"o","original_path":"/p","kind":"file","bytes":2})";
  // A line may be an object or an array with the fields in fixed order, and spaces around it are
  // allowed. Rejected are a repeated key, a fractional time, a negative size, a missing field and
  // text after the closing brace.
  const std::pair<std::string, bool> lines[] = {
      {good, true},
      {R"(["i2",5,"o","/p","file",2])", true},
      {R"({"id":"i","id":"j","created_at":5,"operation":"o","original_path":"/p","kind":"file","bytes":2})", false},
      {R"({"id":"i","created_at":5.5,"operation":"o","original_path":"/p","kind":"file","bytes":2})", false},
      {R"({"id":"i","created_at":5,"operation":"o","original_path":"/p","kind":"file","bytes":-2})", false},
      {R"({"id":"i","created_at":5,"operation":"o","original_path":"/p","kind":"file"})", false},
      {good + " x", false},
      {"  " + good + " ", true},
  };
  for (const auto& [line, valid] : lines) EXPECT_EQ(parse_journal_line(line).has_value(), valid) << line;
}

TEST_F(BackupTest, UnreadableJournalIsNeverRewrittenEmpty) {
  fabricate("keep-me", unix_now(), 1);
  const std::string before = read_file(store().journal());
  // A journal that is not UTF-8 reads as empty, and pruning must leave it alone.
  write_file(store().journal(), before + "\xff\xfe\n");
  // The time is moved 100 days ahead, so the entry would be past the 90-day limit if the journal
  // could be read. The file must still match byte for byte, bad line included.
  prune_backups(store(), unix_now() + 100LL * 86400);
  EXPECT_EQ(read_file(store().journal()), before + "\xff\xfe\n");
}

TEST_F(BackupTest, FailedCopyFallbackLeavesNoTrace) {
  const auto file = work / "busy.txt";
  write_file(file, "data");
  BackupFs ops = real_backup_fs();
  // This is the error a rename gives between two file systems. It forces the move to fall back to
  // copying, which then fails as if the disk were full.
  ops.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };
  ops.copy_file = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::no_space_on_device); };
  ScopedBackupFs seam(ops);
  const auto result = insure_file(file, "write_file");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Не удалось застраховать " + file.string() + ": ")) << result.error();
  EXPECT_EQ(read_file(file), "data");
  EXPECT_TRUE(journal_ids().empty());
  // An empty folder shows that no partial copy is left either; the journal check alone would not
  // reveal one.
  EXPECT_TRUE(fs::is_empty(store().root / "files"));
}

TEST_F(BackupTest, SourceThatCannotBeDeletedAfterCopyKeepsNothingInStore) {
  const auto file = work / "locked.txt";
  write_file(file, "data");
  BackupFs ops = real_backup_fs();
  // Taken before ops.remove_all is replaced, so the new function can pass every path but the
  // source to the real one. Without that the copy in the store could not be cleaned up. It is
  // captured by reference and has to outlive the seam.
  const auto real_remove = ops.remove_all;
  ops.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };
  ops.remove_all = [&](const fs::path& p) {
    return p == file ? std::make_error_code(std::errc::device_or_resource_busy) : real_remove(p);
  };
  ScopedBackupFs seam(ops);
  const auto result = insure_file(file, "write_file");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(" занят другой программой: "), std::string::npos);
  EXPECT_EQ(read_file(file), "data");
  // The source is still whole, so the copy is redundant and is taken back together with its
  // journal line.
  EXPECT_TRUE(journal_ids().empty());
  EXPECT_TRUE(fs::is_empty(store().root / "files"));
}

// Unlike a single file that could not be deleted, a folder may already have lost part of its
// contents when the removal fails. The copy is then the only complete version, so it stays in the
// journal even though the call returns an error.
TEST_F(BackupTest, FolderPartlyDeletedKeepsItsCopyAndJournalLine) {
  const auto dir = work / "tree";
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  fs::create_symlink("a.txt", dir / "link");
  BackupFs ops = real_backup_fs();
  ops.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };
  ops.remove_all = [&](const fs::path& p) {
    if (p != dir) return real_backup_fs().remove_all(p);
    fs::remove(dir / "a.txt");  // part of the tree goes, then the removal fails
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  ScopedBackupFs seam(ops);
  // insure_path is called directly here, so the test takes the store lock itself and holds it to
  // the end.
  auto lock = lock_backup_store();
  const auto result = insure_path(store(), dir, "delete_file", unix_now());
  ASSERT_FALSE(result.has_value());
  const auto ids = journal_ids();
  ASSERT_EQ(ids.size(), 1u);
  const auto copy = store().root / "files" / ids[0];
  EXPECT_EQ(read_file(copy / "a.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(copy / "link"));  // links stay links in folder copies
  EXPECT_EQ(fs::read_symlink(copy / "link"), "a.txt");
}

TEST_F(BackupTest, WriteInsuredPutsTheOriginalBackWhenTheWriteFails) {
  const auto file = work / "doc.txt";
  write_file(file, "original");
  // The writer leaves half a file behind before failing. write_insured has to replace that with
  // the original, drop the journal line, and pass the writer's error on unchanged.
  const auto failed = write_insured(file, "write_file", [](const fs::path& p) -> std::expected<void, std::string> {
    write_file(p, "half");
    return std::unexpected(std::string("диск заполнен"));
  });
  EXPECT_EQ(failed.error(), "диск заполнен");
  EXPECT_EQ(read_file(file), "original");
  EXPECT_TRUE(journal_ids().empty());

  const auto ok = write_insured(file, "write_file", [](const fs::path& p) -> std::expected<void, std::string> {
    write_file(p, "new");
    return {};
  });
  // The outer check covers the write, the inner one the backup id, which is present because there
  // was an old file to insure.
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(read_file(store().root / "files" / **ok), "original");
}

TEST_F(BackupTest, InsureBeforeChangeCopiesAndUsesTheFallback) {
  const auto file = work / "book.xlsx";
  write_file(file, "12345");
  BackupFs ops = real_backup_fs();
  // With plain copying refused, insure_before_change turns to the callback and gives it the
  // destination to save to. The original stays in place, unlike with insure_file, which moves it.
  ops.copy_file = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  ScopedBackupFs seam(ops);
  auto id = insure_before_change(file, "excel_apply", [](const fs::path& dest) -> std::expected<void, std::string> {
    write_file(dest, "saved-by-office");
    return {};
  });
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(read_file(file), "12345");
  // The journal records the size of what was saved, 15 bytes, not the 5 bytes of the source.
  EXPECT_EQ(read_journal(store()).at(0).bytes, std::string("saved-by-office").size());
  auto failed = insure_before_change(file, "excel_apply", [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Excel не ответил"));
  });
  // When both ways fail, the message carries the callback's reason, not the copy error.
  EXPECT_EQ(failed.error(), "Не удалось застраховать " + file.string() + ": Excel не ответил");
}

TEST_F(BackupTest, DeleteListRestoreRoundTrip) {
  const auto file = work / "note.txt";
  write_file(file, "v1");
  const auto deleted = delete_file({{"path", file.string()}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["kind"], "file");
  EXPECT_FALSE(fs::exists(file));
  const std::string id = (*deleted)["backup_id"];

  // Restoring where nothing is gives no new backup id.
  auto restored = restore_file_backup({{"backup_id", id}, {"path", file.string()}});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->backup_id, std::nullopt);
  EXPECT_EQ(read_file(file), "v1");

  // Restoring again insures the file the first restore wrote.
  write_file(file, "v2");
  // The same id works a second time, so restoring copies from the store and leaves the backup
  // there.
  restored = restore_file_backup({{"backup_id", id}, {"path", file.string()}});
  ASSERT_TRUE(restored.has_value() && restored->backup_id.has_value());
  EXPECT_EQ(read_file(file), "v1");

  const auto listed = list_file_backups({{"path", file.string()}});
  ASSERT_TRUE(listed.has_value());
  // One entry comes from the deletion and one from the second restore, which replaced "v2". The
  // first restore found nothing to replace and added none.
  EXPECT_EQ((*listed)["total"], 2);
  EXPECT_EQ((*listed)["backups"][0]["operation"], "restore_file_backup");  // newest first

  EXPECT_EQ(restore_file_backup({{"backup_id", id}, {"path", (work / "other.txt").string()}}).error().text,
            "path не совпадает с файлом этой копии — она принадлежит " + file.string());
  EXPECT_EQ(restore_file_backup({{"backup_id", "nope"}, {"path", file.string()}}).error().text,
            "Резервная копия nope не найдена. Список — в list_file_backups");
  // Only the copy is removed and its journal line stays. The id is still known, so the answer says
  // the copy is gone instead of reporting an unknown id.
  fs::remove(store().root / "files" / id);
  EXPECT_EQ(restore_file_backup({{"backup_id", id}, {"path", file.string()}}).error().text,
            "Копия " + id + " уже вытеснена при очистке хранилища и недоступна");
}

TEST_F(BackupTest, DeleteFolderMovesTheWholeTree) {
  write_file(work / "d" / "x.txt", "123");
  write_file(work / "d" / "sub" / "y.txt", "45");
  const auto deleted = delete_file({{"path", (work / "d").string()}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ((*deleted)["kind"], "directory");
  const auto listed = list_file_backups(Json::object());
  // The size of a folder is the sum over its whole tree: 3 bytes in x.txt and 2 in sub/y.txt.
  EXPECT_EQ((*listed)["backups"][0]["bytes"], 5);
  EXPECT_EQ(delete_file({{"path", (work / "d").string()}}).error().text, "Не найдено: " + (work / "d").string());
}

TEST_F(BackupTest, DeleteRefusesTheStoreAndItsParents) {
  const auto s = store();
  // Three relations to the store are tried: the root itself, a file inside it, and the folder that
  // contains it.
  for (const auto& p : {s.root, s.root / "journal.jsonl", s.root.parent_path()}) {
    EXPECT_FALSE(delete_file({{"path", p.string()}}).has_value()) << p;
  }
  EXPECT_TRUE(fs::exists(s.root));
}

TEST_F(BackupTest, ListLimitsAndOrder) {
  const auto now = unix_now();
  for (int i = 0; i < 120; ++i) fabricate("e" + std::to_string(i), now, 1);
  // Whole numbers from zero up are clamped to 1..100, so 0 gives 1 and 500 gives 100. A negative,
  // fractional or text limit is ignored and the default of 20 applies.
  const std::pair<Json, std::size_t> limits[] = {{0, 1}, {500, 100}, {-1, 20}, {2.5, 20}, {"5", 20}, {7, 7}};
  for (const auto& [limit, count] : limits) {
    auto listed = list_file_backups({{"limit", limit}});
    EXPECT_EQ((*listed)["count"], count) << limit;
    // The total counts the matching entries before the limit is applied.
    EXPECT_EQ((*listed)["total"], 120);
  }
  // Equal times: the later journal line first.
  EXPECT_EQ((*list_file_backups(Json::object()))["backups"][0]["backup_id"], "e119");
  // Filter that differs only by letter case matches.
  auto filtered = list_file_backups({{"path", (work / "E5").string()}});
  // One match also shows that the whole path is compared: a prefix match would bring in e50 to e59
  // as well.
  EXPECT_EQ((*filtered)["total"], 1);
}

TEST_F(BackupTest, JournalIdsThatAreNotPlainNamesAreNeverUsedAsPaths) {
  const auto outside = root / "victim.txt";
  write_file(outside, "mine");
  // Joined to the files folder, this id would climb out of the store. Its time is one second after
  // the Unix epoch, so pruning sees it as expired and would delete whatever the id points to.
  BackupEntry evil{"../../../../../victim.txt", 1, "write_file", outside.string(), "file", 1};
  ASSERT_TRUE(journal_append(store(), evil).has_value());
  prune_backups(store(), unix_now());  // far older than 90 days
  EXPECT_EQ(read_file(outside), "mine");
  EXPECT_EQ(restore_file_backup({{"backup_id", evil.id}, {"path", outside.string()}}).error().text,
            "Резервная копия " + evil.id + " не найдена. Список — в list_file_backups");
  // Written again because the pruning above may have dropped the expired line, and backup_preview
  // has to meet the entry in the journal.
  ASSERT_TRUE(journal_append(store(), evil).has_value());
  EXPECT_EQ(backup_preview({{"path", outside.string()}, {"backup_id", evil.id}}).error(),
            "Резервная копия " + evil.id + " не найдена");
}

TEST_F(BackupTest, RegistryRepliesForBackupTools) {
  const auto file = work / "r.txt";
  write_file(file, "x");
  const auto deleted = library_registry().call("delete_file", {{"path", file.string()}});
  ASSERT_TRUE(deleted.ok) << deleted.error.value_or("");
  const std::string id = deleted.data->at("backup_id");
  // Puts a file in the way of the restore, so that it gets insured and the reply has a backup_id
  // to show.
  write_file(file, "y");
  const auto restored = library_registry().call("restore_file_backup", {{"backup_id", id}, {"path", file.string()}});
  ASSERT_TRUE(restored.ok) << restored.error.value_or("");
  const auto reply = restored.to_json();
  EXPECT_EQ(reply["data"]["path"], file.string());
  EXPECT_TRUE(reply["data"].contains("backup_id"));
  // The whole list is compared, so the reply must name the restored file as its one artifact, with
  // no extra fields.
  EXPECT_EQ(reply["artifacts"], Json::parse(R"([{"name":"r.txt","path":")" + file.string() + R"(","kind":"file"}])"));
}

}  // namespace
}  // namespace nivora::tools
