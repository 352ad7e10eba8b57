// The data folder: where it is, the entry-name rule, and folder creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tools/data_folder.hpp"

namespace nivora::tools {
namespace {

namespace fs = std::filesystem;

// Checks the data folder's entry-name rule and how its location follows the environment. The name
// table runs without a fixture; the other tests share one that points XDG_DATA_HOME at a scratch
// folder before each test, then restores the variable and deletes the folder. Those tests cover
// path building, folder creation, a blocking file and the fallback to HOME.
TEST(DataFolderNames, EntryNameRule) {
  // Dots are refused only as the whole name "." or "..", so "..x" passes.
  const std::pair<const char*, bool> cases[] = {
      {"", false},       {".", false},   {"..", false},
      {"a\\b", false},   {"a/b", false}, {"a b", false},
      {"журнал", false}, {"c:", false},  {"auto-update.json", true},
      {"..x", true},     {"logs", true}, {"A_z-0.9", true},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(is_valid_entry_name(name), valid) << name;
    EXPECT_EQ(data_path(name).has_value(), valid) << name;
  }
}

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("nivora-data-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Copied before setenv, which may invalidate the pointer getenv returned; nullopt keeps
    // "unset" distinct from "set but empty" for TearDown.
    saved = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
  }
  fs::path root;
  std::optional<std::string> saved;
};

TEST_F(DataFolderTest, PathsLieInTheDataFolderWhichIsCreated) {
  auto path = data_path("auto-update.json");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, root / "nivora" / "app" / "data" / "auto-update.json");
  EXPECT_TRUE(fs::is_directory(root / "nivora" / "app" / "data"));
  // Asking for a path creates the folders above it, not the entry itself.
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(DataFolderTest, SubdirTwiceGivesTheSameFolder) {
  auto first = data_subdir("logs");
  auto second = data_subdir("logs");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(fs::is_directory(*first));
}

TEST_F(DataFolderTest, APlainFileInTheWayGivesNothing) {
  // The parents must exist first, since ofstream creates no folders.
  fs::create_directories(root / "nivora" / "app" / "data");
  { std::ofstream(root / "nivora" / "app" / "data" / "logs") << "x"; }
  EXPECT_FALSE(data_subdir("logs").has_value());
}

TEST_F(DataFolderTest, ARelativeXdgValueFallsBackToHome) {
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(*data_folder_location(), fs::path(home) / ".local/share/nivora/app/data");
}

}  // namespace
}  // namespace nivora::tools
