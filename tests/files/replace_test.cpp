// Replacing a user's file: mode, owner and hard links survive every writer; backups of any name a
// Linux file system allows; files that are not regular are refused before they are opened.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <future>

#include "tests/files/fixture.hpp"
#include "tools/backup.hpp"
#include "tools/backup_tools.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/common.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/preview.hpp"
#include "tools/staged_write.hpp"

namespace nivora::tools::files::testing {
namespace {

using namespace std::chrono_literals;

// lstat describes a symbolic link itself instead of its target. If the call fails, the test is
// marked as failed and a zeroed structure is returned.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The store keeps each copy under files, with the backup id as the file name. The store is
// dereferenced unchecked, so it must exist by the time this is called.
fs::path backup_copy(const std::string& id) {
  return find_backup_store()->root / "files" / id;
}

// The writers in kWriters are lambdas outside the class, so what they need from the fixture is
// made public here.
class ReplaceTest : public FileToolsTest {
 public:
  using FileToolsTest::put;
  [[nodiscard]] fs::path scratch() const { return root_; }
  // An archive holding one file named `name` with `content`.
  fs::path archive_with(const std::string& name, const std::string& content) {
    // The file's own name is name, so extracting the archive into a folder lands on an existing
    // file of that name there.
    const fs::path source = root_ / "archive-source" / name;
    put(source, content);
    // A new number for each archive keeps create_archive from replacing an earlier one, which
    // would put an extra backup into the store.
    const fs::path archive = root_ / ("with-" + std::to_string(++archives_) + ".zip");
    EXPECT_TRUE(create_archive({{"destination", archive.string()}, {"paths", {source.string()}}}));
    return archive;
  }

 private:
  int archives_ = 0;
};

// Each writer overwrites the existing file `target` (whose content is "old") and gives its backup id.
struct Writer {
  const char* name;
  // Two levels of result: an error means that the write failed, while an empty optional means that
  // it succeeded without making a backup.
  std::function<std::expected<std::optional<std::string>, std::string>(ReplaceTest&, const fs::path&)> overwrite;
};

// Serves the tools that return WriteResult. The others have result types of their own and are
// unpacked inside their lambdas.
std::expected<std::optional<std::string>, std::string> id_of(const WriteResult& result) {
  if (!result) return std::unexpected(result.error());
  return result->backup_id;
}

// The tests run the same checks over this table. The name also becomes a folder name in them, so
// it must be unique and valid as a path component.
const Writer kWriters[] = {
    {"write_file",
     [](ReplaceTest&, const fs::path& target) {
       return id_of(write_file({{"path", target.string()}, {"content", "new"}}));
     }},
    {"edit_file",
     [](ReplaceTest&, const fs::path& target) -> std::expected<std::optional<std::string>, std::string> {
       auto edited = edit_file({{"path", target.string()}, {"edits", {{{"old", "old"}, {"new", "new"}}}}});
       if (!edited) return std::unexpected(edited.error());
       return edited->backup_id;
     }},
    {"copy_file",
     [](ReplaceTest& test, const fs::path& target) {
       // The source gets mode 0644, unlike the 0750 and 0640 that the tests give the target, so a
       // copy that brought its source's mode along would be noticed.
       const fs::path from = test.scratch() / "copy-source.txt";
       ReplaceTest::put(from, "new");
       ::chmod(from.c_str(), 0644);
       return id_of(copy_file({{"from", from.string()}, {"to", target.string()}}));
     }},
    {"create_archive",
     [](ReplaceTest& test, const fs::path& target) {
       // The target ends up holding archive bytes, not the text new. This is why the shared checks
       // only ask that the content is no longer old.
       const fs::path source = test.scratch() / "packed.txt";
       ReplaceTest::put(source, "new");
       return id_of(create_archive({{"destination", target.string()}, {"paths", {source.string()}}}));
     }},
    {"extract_archive",
     [](ReplaceTest& test, const fs::path& target) -> std::expected<std::optional<std::string>, std::string> {
       const fs::path archive = test.archive_with(target.filename().string(), "new");
       auto extracted = extract_archive({{"path", archive.string()}, {"destination", target.parent_path().string()}},
                                        ExtractOptions{});
       if (!extracted) return std::unexpected(extracted.error().text);
       // The archive holds a single file, so the first row is the only one expected. With no row
       // the function returns an empty optional, and the caller reports the missing backup.
       for (const auto& row : (*extracted)["replaced"]) return std::optional<std::string>(row["backup_id"]);
       return std::optional<std::string>();
     }},
    {"write_staged",  // documents, PDF files
     [](ReplaceTest&, const fs::path& target) -> std::expected<std::optional<std::string>, std::string> {
       // write_staged opens the file and passes its descriptor, and the callback only fills it. A
       // short write counts as a failure.
       auto written = write_staged(target, "docx_edit", [](int fd) -> std::expected<void, std::string> {
         if (::write(fd, "new", 3) != 3) return std::unexpected(std::string("write"));
         return {};
       });
       if (!written) return std::unexpected(written.error().text);
       return *written;
     }},
};

TEST_F(ReplaceTest, AReplacedFileKeepsItsModeAndOwner) {
  const bool privileged = ::geteuid() == 0;
  for (const auto& writer : kWriters) {
    const fs::path target = at(std::string(writer.name) + "/run.sh");
    put(target, "old");
    // 0750 is unlike the usual 0644 or 0600 of a new file, so a mode that was not carried over
    // shows up.
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    // Only a privileged process can give the file to someone else (and back).
    if (privileged) {
      // The user and group numbers differ from each other, so swapping them would be caught too.
      // They need no matching accounts.
      ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    }
    // Taken after chmod and chown, so it describes exactly the state that the writer has to
    // preserve.
    const struct stat before = stat_of(target);

    auto id = writer.overwrite(*this, target);
    ASSERT_TRUE(id) << writer.name << ": " << id.error();
    ASSERT_TRUE(*id) << writer.name << ": no backup of the replaced file";
    const struct stat after = stat_of(target);
    EXPECT_NE(get(target), "old") << writer.name;
    // The mask removes the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(after.st_mode & 07777, 0750u) << writer.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << writer.name;
    EXPECT_EQ(after.st_gid, before.st_gid) << writer.name;
    EXPECT_EQ(get(backup_copy(**id)), "old") << writer.name;
  }
}

// A staged document is created with the mode it keeps: the new content of a private file is never
// readable by others while it is being written (a 0644 file chmod'ed at the end was).
TEST_F(ReplaceTest, AStagedFileHasTheReplacedFilesModeWhileItIsWritten) {
  for (const mode_t mode : {0600u, 0640u, 0755u}) {
    // The number in the name is decimal: mode 0600 gives private-384.docx. It only keeps the three
    // files apart.
    const fs::path target = at("private-" + std::to_string(mode) + ".docx");
    put(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    // Stays 0 if the callback never runs or fstat fails, and 0 matches none of the modes tried.
    mode_t while_written = 0;
    auto written = write_staged(target, "docx_edit", [&](int fd) -> std::expected<void, std::string> {
      struct stat st {};
      if (::fstat(fd, &st) == 0) while_written = st.st_mode & 07777;
      if (::write(fd, "new", 3) != 3) return std::unexpected(std::string("write"));
      return {};
    });
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(while_written, mode) << std::oct << mode;
    EXPECT_EQ(stat_of(target).st_mode & 07777, mode) << std::oct << mode;
  }
}

TEST_F(ReplaceTest, AWriteThroughASymbolicLinkReachesTheFileItLeadsTo) {
  for (const auto& writer : kWriters) {
    // An extraction never writes through a link it finds in the destination: the link could lead outside it.
    if (std::string_view(writer.name) == "extract_archive") continue;
    const fs::path real = at(std::string(writer.name) + "/real/data.txt");
    const fs::path link = at(std::string(writer.name) + "/data.txt");
    put(real, "old");
    // The link text is relative and resolves from the folder that holds the link, not from the
    // working directory.
    fs::create_symlink("real/data.txt", link);

    auto id = writer.overwrite(*this, link);
    ASSERT_TRUE(id) << writer.name << ": " << id.error();
    // symlink_status looks at the link itself. The plain status call would follow it and never
    // report a link.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << writer.name << ": the link was replaced";
    EXPECT_NE(get(real), "old") << writer.name;
    ASSERT_TRUE(*id) << writer.name;
    EXPECT_EQ(get(backup_copy(**id)), "old") << writer.name;
  }
}

// Putting a new file in the old one's place would change only one name and leave the other on the
// old content. A file with several names must therefore be written in place, which an unchanged
// inode number and a link count of 2 confirm.
TEST_F(ReplaceTest, EveryNameOfAHardLinkedFileSeesTheNewContent) {
  for (const auto& writer : kWriters) {
    const fs::path target = at(std::string(writer.name) + "/shared.txt");
    const fs::path other = at(std::string(writer.name) + "-other-name.txt");
    put(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_hard_link(target, other);
    const struct stat before = stat_of(target);

    auto id = writer.overwrite(*this, target);
    ASSERT_TRUE(id) << writer.name << ": " << id.error();
    ASSERT_TRUE(*id) << writer.name;
    const struct stat after = stat_of(target);
    EXPECT_EQ(after.st_ino, before.st_ino) << writer.name << ": written in place";
    EXPECT_EQ(after.st_nlink, 2u) << writer.name;
    EXPECT_EQ(after.st_mode & 07777, 0640u) << writer.name;
    EXPECT_NE(get(target), "old") << writer.name;
    EXPECT_EQ(get(other), get(target)) << writer.name;
    EXPECT_EQ(get(backup_copy(**id)), "old") << writer.name;
  }
}

// The second path does not exist, so create_archive fails. Because a hard-linked target is written
// in place, its old content has to be back under both names afterwards, with the link between them
// intact.
TEST_F(ReplaceTest, AFailedWriteOfAHardLinkedFileGivesEveryNameTheOldContentBack) {
  const fs::path target = at("shared.zip");
  const fs::path other = at("other-name.zip");
  put(target, "old");
  fs::create_hard_link(target, other);
  put(at("packed.txt"), "part");
  auto failed = create_archive(
      {{"destination", target.string()}, {"paths", {at("packed.txt").string(), at("missing").string()}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(get(other), "old");
  EXPECT_EQ(stat_of(target).st_nlink, 2u);
  EXPECT_TRUE(read_journal(*find_backup_store()).empty()) << "no copy stays for a write that was undone";
}

TEST_F(ReplaceTest, MovesAndRenamesBringTheirOwnFile) {
  // A moved file is the source's, with the source's mode; the replaced one waits in the store.
  const fs::path from = at("from.sh");
  const fs::path to = at("to.sh");
  put(from, "moved");
  put(to, "old");
  ::chmod(from.c_str(), 0700);
  ::chmod(to.c_str(), 0644);
  auto moved = move_file({{"from", from.string()}, {"to", to.string()}});
  ASSERT_TRUE(moved) << moved.error();
  // The opposite of the overwriting tools: 0700 comes from the moved file, not 0644 from the one
  // it replaced.
  EXPECT_EQ(stat_of(to).st_mode & 07777, 0700u);
  EXPECT_EQ(get(backup_copy(*moved->backup_id)), "old");

  // batch_rename never replaces anything; the renamed file stays the same file.
  const fs::path linked = at("batch/report-1.txt");
  put(linked, "r");
  ::chmod(linked.c_str(), 0750);
  // The second name lies outside the batch folder, so the rename touches only one of them. A link
  // count still at 2 then shows that the file was renamed, not copied.
  fs::create_hard_link(linked, at("report-link.txt"));
  auto renamed =
      batch_rename({{"path", at("batch").string()}, {"find", "report"}, {"replace", "отчёт"}, {"apply", true}});
  ASSERT_TRUE(renamed) << renamed.error();
  const struct stat after = stat_of(at("batch/отчёт-1.txt"));
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(after.st_nlink, 2u);
}

TEST_F(ReplaceTest, EveryNameLinuxAllowsGetsABackupThatRestores) {
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x98\x80";  // 240 bytes
  // Linux allows 255 bytes in a name, and the last two rows use them all. An id prefix such as
  // 20200101-000000-0123abcd- takes 25 bytes, which brings the emoji name to 269. The 251 bad
  // bytes would grow to 753, so ids have to be shortened to fit.
  const std::string names[] = {
      "a\\b.txt",
      emoji + ".txt",                     // 244 bytes: within the name limit, over it with the id's prefix
      std::string(251, '\xFF') + ".txt",  // bytes that are no UTF-8: each becomes three bytes in the id
      std::string(255, 'n'),
  };
  for (const auto& name : names) {
    const fs::path file = at("names") / name;
    put(file, "v1");
    auto written = write_file({{"path", file.string()}, {"content", "v2"}});
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(written->backup_id);
    const std::string id = *written->backup_id;
    EXPECT_LE(id.size(), kMaxBackupIdBytes) << id;
    EXPECT_TRUE(is_plain_backup_id(id)) << id;

    auto preview = backup_preview({{"path", file.string()}, {"backup_id", id}});
    EXPECT_TRUE(preview) << id << ": " << preview.error();
    // This edit makes a newer backup, holding v2. Restoring by the first id must still bring back
    // v1, so the id decides and not the age of the copy.
    auto edited = edit_file({{"path", file.string()}, {"edits", {{{"old", "v2"}, {"new", "v3"}}}}});
    EXPECT_TRUE(edited) << edited.error();
    auto restored = restore_file_backup({{"backup_id", id}, {"path", file.string()}});
    ASSERT_TRUE(restored) << id << ": " << restored.error();
    EXPECT_EQ(get(file), "v1");
    auto deleted = delete_file({{"path", file.string()}});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(ReplaceTest, PruningRemovesTheCopyOfAnyId) {
  const auto store = *find_backup_store();
  // Built by hand with a raw backslash, so pruning is tested on an id that no writer produced in
  // this test.
  const std::string id = "20200101-000000-0123abcd-a\\b.txt";
  put(backup_copy(id), "old copy");
  // The copy and its journal entry are both needed, as pruning must remove the two together. The 8
  // is the length of the text old copy.
  ASSERT_TRUE(journal_append(store, BackupEntry{id, 1, "write_file", at("a\\b.txt").string(), "file", 8}));
  prune_backups(store, unix_now());
  EXPECT_FALSE(fs::exists(backup_copy(id)));
  EXPECT_TRUE(read_journal(store).empty());
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing, so the tools
// have to check the file type first.
TEST_F(ReplaceTest, AFifoIsRefusedBeforeItIsOpened) {
  const fs::path fifo = at("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs the call on another thread and fails the test if it takes over five seconds. It returns
  // only after the call has ended, so the lambdas may capture local variables by reference.
  auto in_time = [&](std::function<ToolResult()> call) {
    // The async policy is required: a deferred call would not start until get(), outside the time
    // limit.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(5s) != std::future_status::ready) {
      // Unblock the readers so the test can end, then report the hang.
      for (const auto& entry : fs::directory_iterator(dir_)) {
        if (!entry.is_fifo()) continue;
        // Opening for writing releases a blocked reader, and closing again gives it end of file.
        // With O_NONBLOCK the open fails at once when no reader is waiting, so this loop cannot
        // hang itself.
        const int writer = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      ADD_FAILURE() << "the call waited on the FIFO";
    }
    return done.get();
  };
  auto read = in_time([&]() -> ToolResult { return read_file({{"path", fifo.string()}}); });
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("не обычный файл"), std::string::npos) << read.error();
  // edit_file has its own result type, so the lambda turns it into the ToolResult that in_time
  // expects.
  auto edited = in_time([&]() -> ToolResult {
    auto result = edit_file({{"path", fifo.string()}, {"edits", {{{"old", "a"}, {"new", "b"}}}}});
    if (!result) return std::unexpected(result.error());
    return Json(result->path);
  });
  ASSERT_FALSE(edited);
  EXPECT_NE(edited.error().find("не обычный файл"), std::string::npos) << edited.error();
  EXPECT_TRUE(fs::is_fifo(fifo));
  // Searching content and packing a folder pass it by, also when it is named like a document.
  for (const char* name : {"pipe.pdf", "pipe.docx", "pipe.xlsx"}) {
    ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0) << name;
  }
  put(at("note.txt"), "договор");
  auto found = in_time([&]() -> ToolResult {
    return search_files({{"path", dir_.string()}, {"contains", "договор"}});
  });
  ASSERT_TRUE(found) << found.error();
  // Only note.txt is counted. The four FIFOs in the folder neither match nor stop the search.
  EXPECT_EQ((*found)["count"], 1);
}

}  // namespace
}  // namespace nivora::tools::files::testing
