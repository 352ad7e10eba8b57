// What the app keeps for one user is that user's alone: after the writers of the data folder have run,
// every folder there is 0700 and every file 0600 (with no umask to narrow what they ask for), the
// cache and settings folders are 0700 too, and folders an earlier version made 0755 are closed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/auto_update/outcome.hpp"
#include "src/conversations/attachments.hpp"
#include "src/conversations/chat_store.hpp"
#include "src/conversations/phone_files.hpp"
#include "src/conversations/session_logs.hpp"
#include "src/lifecycle/lifecycle_log.hpp"
#include "src/lifecycle/state.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "tools/data_folder.hpp"

namespace nivora {
namespace {

namespace fs = std::filesystem;

class PrivateDataTest : public lifecycle::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    saved_umask = ::umask(0);
  }
  void TearDown() override {
    ::umask(saved_umask);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    LifecycleTest::TearDown();
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  mode_t saved_umask = 0;
};

TEST_F(PrivateDataTest, FoldersAre0700AndFiles0600) {
  // An earlier version's data folder, open to everyone who may enter the home.
  fs::create_directories(root / "data" / "nivora" / "app" / "data");
  fs::create_directories(root / "cache" / "nivora");
  for (const fs::path& folder : {root / "data" / "nivora", root / "data" / "nivora" / "app",
                                 root / "data" / "nivora" / "app" / "data", root / "cache" / "nivora"}) {
    fs::permissions(folder, fs::perms(0755));
  }
  tools::secure_private_folders();

  lifecycle::LifecycleState state;
  state.publish();
  state.task_started("task");
  auto_update::write_outcome_record({"1.7.0", "1.6.7", auto_update::UpdateTrigger::manual, std::nullopt, std::nullopt});
  conversations::ChatStore chats([] { return tools::data_subdir("chats"); });
  ASSERT_TRUE(chats.write_chat("a", R"({"id":"a"})"));
  ASSERT_TRUE(chats.write_index({"a"}));
  conversations::SessionLogs sessions([] { return tools::data_subdir("sessions"); });
  ASSERT_TRUE(sessions.append("a", "{}\n"));
  ASSERT_TRUE(sessions.write("b", "{}\n"));
  ASSERT_TRUE(conversations::write_task_log(tools::data_subdir("task-logs"), nlohmann::json::object()));
  ASSERT_TRUE(conversations::save_pasted_file(tools::data_subdir("attachments"), "note.txt", "0L/RgNC40LLQtdGC"));
  ASSERT_TRUE(conversations::save_remote_file(data() / "attachments" / "remote", "phone.txt", "с телефона"));

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "data")) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    } else {
      files.push_back(entry.path());
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
  }
  EXPECT_GE(files.size(), 9u);
  EXPECT_EQ(mode_of(root / "cache" / "nivora"), 0700u);
  EXPECT_EQ(mode_of(root / "config" / "com.nivora.app"), 0700u);
}

}  // namespace
}  // namespace nivora
