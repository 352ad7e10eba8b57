// Whole-file reads and durable writes: what a store finds after a write, a failed write, a stale or
// planted temporary file, and what the reader refuses to open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.hpp"

namespace nivora::base {
namespace {

namespace fs = std::filesystem;

class BaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("nivora-base-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static mode_t mode_of(const fs::path& path) {
    struct ::stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  fs::path root;
};

TEST_F(BaseFiles, DurableWriteReplacesTheFileWithItsFinalMode) {
  const fs::path target = root / "settings.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  // A temporary file left by a crash, readable by everyone: it is not reused with its mode.
  std::ofstream(root / "settings.json.tmp") << "half";
  ::chmod((root / "settings.json.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_durably(target, "new"));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(root / "settings.json.tmp"));
  ASSERT_TRUE(write_file_durably(root / "entry.desktop", "x", {.mode = 0644}));
  EXPECT_EQ(mode_of(root / "entry.desktop") & 0600, 0600u);
}

TEST_F(BaseFiles, MissingFoldersAreCreatedPrivate) {
  const fs::path target = root / "a" / "b" / "c.json";
  ASSERT_TRUE(write_file_durably(target, "{}"));
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_EQ(create_folders(target, 0700), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(BaseFiles, AFailedWriteKeepsTheOldFile) {
  const fs::path target = root / "marker.json";
  ASSERT_TRUE(write_file_durably(target, "old"));
  fs::create_directories(root / "marker.json.tmp" / "inside");  // the temporary cannot be made
  const auto failed = write_file_durably(target, "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(fs::is_directory(root / "marker.json.tmp"));
  // A folder where the target should be: the rename fails and the temporary file goes.
  fs::create_directories(root / "taken" / "inside");
  ASSERT_FALSE(write_file_durably(root / "taken", "x"));
  EXPECT_FALSE(fs::exists(root / "taken.tmp"));
}

TEST_F(BaseFiles, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const fs::path victim = root / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, root / "store.json.tmp");
  ASSERT_TRUE(write_file_durably(root / "store.json", "mine"));
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(read(root / "store.json"), "mine");
  EXPECT_FALSE(fs::is_symlink(root / "store.json"));
}

TEST_F(BaseFiles, ReadsRegularFilesAndRefusesTheRest) {
  std::string big(200'000, 'x');
  big[123'456] = 'y';
  std::ofstream(root / "big", std::ios::binary) << big;
  EXPECT_EQ(read_whole_file(root / "big").value(), big);
  EXPECT_EQ(read_whole_file(root / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_whole_file(root).error(), std::errc::is_a_directory);
  // A FIFO would block a reader until a writer came: it is refused at once.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(root / "pipe").error(), std::errc::invalid_argument);
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace nivora::base
