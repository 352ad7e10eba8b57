// get_system_info: the user's folders from the XDG settings and the cloud-drive candidates.
#include "tools/system/system_info.hpp"

#include <gtest/gtest.h>

#include <map>

#include "system_fixture.hpp"

namespace nivora::tools::system {
namespace {

namespace fs = std::filesystem;

// The fixture points the home, the settings, os-release and meminfo at paths below the per-test
// `root`, so a test decides what is found by writing only the files it needs.
class SystemInfo : public test::SystemTest {
 protected:
  SystemSources sources() {
    SystemSources s;
    s.home = root / "home";
    s.config_home = root / "home/.config";
    s.os_release = root / "os-release";
    s.meminfo = root / "meminfo";
    // The lambda looks in `env` at each call, so a variable changed after `sources()` is still
    // seen, and a name not in the map counts as unset whatever the real environment holds. It
    // captures `this`, so the returned sources must not outlive the fixture.
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
  std::map<std::string, std::string> env;
};

TEST_F(SystemInfo, ReportsTheMachineAndTheUserFolders) {
  test::write_file(root / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"x\"\n");
  test::write_file(root / "meminfo", "MemTotal:       1000 kB\nMemFree:   10 kB\nMemAvailable:    500 kB\n");
  // Three forms of a setting: a folder below `$HOME`, the bare home, and an absolute path. The
  // test creates neither the documents nor the downloads folder, yet expects both paths as
  // configured.
  test::write_file(
      root / "home/.config/user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Документы\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n");
  fs::create_directories(root / "home/Desktop");
  const auto info = system_info(sources());
  EXPECT_EQ(info["os"], "Linux");
  EXPECT_TRUE(info["os_version"].get<std::string>().starts_with("Debian GNU/Linux 12 (")) << info["os_version"];
  // The kB figures become bytes: 1000 * 1024 = 1024000. The available figure comes from
  // MemAvailable (500 * 1024 = 512000), not from MemFree, which would give 10240.
  EXPECT_EQ(info["total_memory_bytes"], 1000 * 1024);
  EXPECT_EQ(info["available_memory_bytes"], 500 * 1024);
  EXPECT_GE(info["cpu_count"].get<int>(), 1);
  EXPECT_EQ(info["home_directory"], (root / "home").string());
  EXPECT_EQ(info["documents_directory"], (root / "home/Документы").string());
  EXPECT_EQ(info["downloads_directory"], "/data/downloads");
  EXPECT_EQ(info["desktop_directory"], (root / "home/Desktop").string());  // set to the home itself: the default
  EXPECT_EQ(info["pictures_directory"], nullptr);                          // not set and no Pictures folder
  EXPECT_EQ(info["sync_folders"], nlohmann::json::object());
  // A JSON object iterates in sorted key order, so comparing the whole list catches an added key
  // as well as a missing one.
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"available_memory_bytes", "cpu_count", "current_directory", "desktop_directory",
                                      "documents_directory", "downloads_directory", "home_directory", "host_name", "os",
                                      "os_version", "pictures_directory", "sync_folders", "total_memory_bytes"}));
}

TEST_F(SystemInfo, NoHomeLeavesEveryFolderNull) {
  auto s = sources();
  s.home.reset();
  const auto info = system_info(s);
  // `info` is const, so `[]` cannot insert a missing key: each folder has to be present with a
  // null value.
  for (const char* key :
       {"home_directory", "documents_directory", "downloads_directory", "desktop_directory", "pictures_directory"}) {
    EXPECT_EQ(info[key], nullptr) << key;
  }
  EXPECT_EQ(info["sync_folders"], nlohmann::json::object());
}

TEST_F(SystemInfo, SyncFoldersFirstCandidateOfEachProvider) {
  const fs::path home = root / "home";
  fs::create_directories(home / "OneDrive");
  fs::create_directories(root / "elsewhere/OneDrive");
  fs::create_directories(home / "Yandex.Disk");
  // A plain file under a provider's name does not count: the expected object has no entry for it.
  test::write_file(home / "Dropbox", "a file, not a folder");
  fs::create_directories(home / "Library/CloudStorage/Box-Box");
  fs::create_directories(root / "business");
  // Both variables name existing folders, yet the first check still expects the OneDrive folder in
  // the home.
  env["OneDrive"] = (root / "elsewhere/OneDrive").string();
  env["OneDriveCommercial"] = (root / "business").string();
  EXPECT_EQ(sync_folders(sources()), (nlohmann::json{{"cloud", (home / "Library/CloudStorage/Box-Box").string()},
                                                     {"onedrive", (home / "OneDrive").string()},
                                                     {"yandex_disk", (home / "Yandex.Disk").string()}}));
  // Taking away the current winner uncovers the next candidate: the home folder, then `OneDrive`,
  // then `OneDriveCommercial`.
  fs::remove(home / "OneDrive");
  EXPECT_EQ(sync_folders(sources())["onedrive"], (root / "elsewhere/OneDrive").string());
  env.erase("OneDrive");
  EXPECT_EQ(sync_folders(sources())["onedrive"], (root / "business").string());
}

// Runs on the real machine without the fixture, so it checks only what holds on any Linux host,
// not exact values.
TEST(SystemInfoTool, AnswersForThisMachine) {
  const auto info = get_system_info();
  EXPECT_EQ(info["os"], "Linux");
  EXPECT_GT(info["total_memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(info["sync_folders"].is_object());
}

}  // namespace
}  // namespace nivora::tools::system
