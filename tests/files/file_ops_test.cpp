// copy_file, move_file, rename_file and create_directory: same-file refusals, backups, name checks.
#include "tests/files/fixture.hpp"
#include "tools/files/file_tools.hpp"

namespace nivora::tools::files::testing {
namespace {

// Runs copy_file, move_file, rename_file and create_directory on real files and checks both the
// reply and what is left on the disk. The recurring case is a target that already exists:
// replacing a file must report a backup_id, and a refused or failed call must leave the files in
// place. Steps within a test build on one another, so their order matters.
class FileOpsTest : public FileToolsTest {};

TEST_F(FileOpsTest, CopyRefusesTheSameFileAndBacksUpTheTarget) {
  put(at("a.txt"), "new");
  put(at("b.txt"), "old");
  // The two paths differ as text but lead to one file, so the check has to follow the link.
  fs::create_symlink(at("a.txt"), at("link.txt"));
  auto same = copy_file({{"from", at("a.txt").string()}, {"to", at("link.txt").string()}});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "Источник и назначение — один и тот же файл");

  auto over = copy_file({{"from", at("a.txt").string()}, {"to", at("b.txt").string()}});
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->backup_id);
  EXPECT_EQ(get(at("b.txt")), "new");

  auto folder = copy_file({{"from", at("sub").string()}, {"to", at("c.txt").string()}});
  EXPECT_FALSE(folder);
}

TEST_F(FileOpsTest, FailedCopyPutsTheOriginalBack) {
  put(at("target.txt"), "precious");
  auto failed = copy_file({{"from", at("missing.txt").string()}, {"to", at("target.txt").string()}});
  ASSERT_FALSE(failed);
  // The source is missing, so nothing can replace the target; whatever was done to it before the
  // failure has to be undone.
  EXPECT_EQ(get(at("target.txt")), "precious");
}

TEST_F(FileOpsTest, MoveCreatesFoldersAndRefusesAFolderTarget) {
  put(at("a.txt"), "data");
  auto moved = move_file({{"from", at("a.txt").string()}, {"to", at("x/y/b.txt").string()}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(get(at("x/y/b.txt")), "data");

  // An existing file at the destination is replaced, the old one kept in the backups (as the tool's
  // description tells the model).
  put(at("new.txt"), "new");
  put(at("x/y/b.txt"), "old");
  auto over = move_file({{"from", at("new.txt").string()}, {"to", at("x/y/b.txt").string()}});
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->backup_id);
  EXPECT_EQ(get(at("x/y/b.txt")), "new");
  EXPECT_FALSE(fs::exists(at("new.txt")));

  put(at("c.txt"), "c");
  put(at("full/inside.txt"), "i");
  // A folder as the target is refused: the file is neither moved into it nor put in its place.
  auto onto_folder = move_file({{"from", at("c.txt").string()}, {"to", at("full").string()}});
  EXPECT_FALSE(onto_folder);
  EXPECT_TRUE(fs::exists(at("c.txt")));
  EXPECT_TRUE(fs::exists(at("full/inside.txt")));
}

TEST_F(FileOpsTest, RenameChecksTheNewName) {
  put(at("a.txt"), "a");
  // A backslash is legal in a Linux file name but is refused like a slash. The names . and .. hold
  // no separator and need a check of their own, and an empty string counts as a missing argument.
  struct Case {
    std::string name, error;
  } refusals[] = {
      {"x/y", "new_name не должен содержать путь"},
      {"x\\y", "new_name не должен содержать путь"},
      {".", "new_name «.» — не имя файла: нужно новое имя в той же папке"},
      {"..", "new_name «..» — не имя файла: нужно новое имя в той же папке"},
      {"", "Нужен строковый аргумент new_name, пришло: пустая строка"},
  };
  for (const auto& c : refusals) {
    auto result = rename_file({{"path", at("a.txt").string()}, {"new_name", c.name}});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_TRUE(fs::exists(at("a.txt")));

  // A change of case alone is a real rename and must not be refused as the same name.
  auto case_only = rename_file({{"path", at("a.txt").string()}, {"new_name", "A.txt"}});
  ASSERT_TRUE(case_only) << case_only.error();
  EXPECT_TRUE(fs::exists(at("A.txt")));

  put(at("b.txt"), "b");
  // The file is called A.txt since the step above and still holds "a", which b.txt then has to
  // contain.
  auto over = rename_file({{"path", at("A.txt").string()}, {"new_name", "b.txt"}});
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->backup_id);
  EXPECT_EQ(get(at("b.txt")), "a");

  // The root has no file name that could be replaced.
  auto root = rename_file({{"path", "/"}, {"new_name", "x"}});
  ASSERT_FALSE(root);
}

TEST_F(FileOpsTest, CreateDirectory) {
  auto deep = create_directory({{"path", at("a/b/c").string()}});
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(*deep, at("a/b/c").string());
  // Creating a folder that already exists succeeds, so the call can be repeated.
  EXPECT_TRUE(create_directory({{"path", at("a/b/c").string()}}));
  put(at("file"), "x");
  auto onto_file = create_directory({{"path", at("file").string()}});
  ASSERT_FALSE(onto_file);
  // Only the marker of a system error is checked, not its number.
  EXPECT_TRUE(onto_file.error().find("(os error") != std::string::npos) << onto_file.error();
}

}  // namespace
}  // namespace nivora::tools::files::testing
