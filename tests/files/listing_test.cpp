// list_directory, file_info and the deadline-bounded reader threads.
#include <condition_variable>
#include <mutex>

#include "tests/files/fixture.hpp"
#include "tools/files/deadline.hpp"
#include "tools/files/file_tools.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

// Covers list_directory, file_info and run_with_deadline, which runs a reader on its own thread
// and stops waiting for it at a deadline. The first two are checked through their JSON replies,
// including the keys that must be absent. The deadline test needs no files: it holds its readers
// on a condition variable, so it decides how many are alive, and it waits for them to finish
// because they use its local variables.
class ListingTest : public FileToolsTest {};

TEST_F(ListingTest, SortsWithoutCaseAndTypesLinksAsFiles) {
  put(at("d/Beta.txt"), "12345");
  put(at("d/alpha.txt"), "1");
  fs::create_directory(at("d/sub"));
  fs::create_directory_symlink(at("d/sub"), at("d/link"));
  // A time before 1970 is reported as null, which is checked below.
  set_mtime(at("d/alpha.txt"), -100);
  auto reply = list_directory({{"path", at("d").string()}});
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> names;
  for (const auto& e : (*reply)["entries"]) names.push_back(e["name"]);
  // Byte order would put Beta before alpha, since capitals come first in ASCII. Folders get no
  // place of their own: sub is last by its name.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.txt", "Beta.txt", "link", "sub"}));
  const auto& entries = (*reply)["entries"];
  EXPECT_TRUE(entries[0]["modified"].is_null());
  EXPECT_EQ(entries[1]["size"], 5);
  // The link leads to a folder but is listed as a file, because it is not followed.
  EXPECT_EQ(entries[2]["type"], "file");
  EXPECT_EQ(entries[3]["type"], "directory");
  EXPECT_EQ(entries[3]["size"], 0);
  EXPECT_EQ(entries[1]["path"], at("d/Beta.txt").string());
  // A complete listing leaves both keys out instead of setting them to false or null.
  EXPECT_FALSE(reply->contains("truncated"));
  EXPECT_FALSE(reply->contains("note"));
}

TEST_F(ListingTest, CapCountsEntriesInListingOrder) {
  for (int i = 0; i < 4; ++i) put(at("d/f" + std::to_string(i)), "x");
  ListOptions options;
  // Four files under a cap of four are a whole listing; only an entry beyond the cap makes it
  // truncated.
  options.entry_cap = 4;
  auto whole = list_directory({{"path", at("d").string()}}, options);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->contains("truncated"));
  options.entry_cap = 3;
  auto cut = list_directory({{"path", at("d").string()}}, options);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["count"], 3);
  EXPECT_EQ((*cut)["truncated"], true);
  EXPECT_EQ((*cut)["note"],
            "Показаны первые 3 записей: каталог больше. Сузьте поиск подпапкой или используйте search_files с маской.");
}

TEST_F(ListingTest, Failures) {
  put(at("file.txt"), "x");
  auto file = list_directory({{"path", at("file.txt").string()}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Каталог не найден: " + at("file.txt").string());
  auto missing = list_directory(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Нужен строковый аргумент path, пришло: ничего");
}

TEST(DeadlineReaders, AbandonedReadersAreToldToStopAndStayBounded) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int saw_abandon = 0;
  // Each reader blocks until the test sets release, whatever its deadline, and then notes whether
  // it was told to stop. The mutex guards both release and saw_abandon.
  auto blocked = [&](const std::atomic<bool>& abandoned) -> ToolResult {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    if (abandoned.load()) ++saw_abandon;
    return Json::object();
  };
  // Each call gives up after a millisecond while its thread stays blocked, so the loop ends with
  // every slot taken.
  for (int i = 0; i < kMaxLiveReaders; ++i) {
    EXPECT_FALSE(run_with_deadline(blocked, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
  }
  EXPECT_EQ(live_reader_count(), kMaxLiveReaders);
  // With every slot taken a new call starts no thread and gives up at its deadline.
  bool ran = false;
  EXPECT_FALSE(run_with_deadline(
      [&](const std::atomic<bool>&) -> ToolResult {
        ran = true;
        return Json();
      },
      std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(ran);
  {
    // Setting the flag under the mutex keeps a reader from testing it and falling asleep just past
    // the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // A slot is free only once a released reader has ended, so the deadline is generous.
  auto fresh = run_with_deadline([](const std::atomic<bool>&) -> ToolResult { return Json(1); },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(**fresh, 1);
  while (live_reader_count() != 0) std::this_thread::yield();
  // The wait above makes the count final and keeps the local variables alive for as long as the
  // readers use them.
  std::lock_guard lock(mutex);
  EXPECT_EQ(saw_abandon, kMaxLiveReaders);
}

TEST_F(ListingTest, FileInfoDescribesFilesFoldersAndLinks) {
  // Only the last suffix counts, in lower case: a.tar.gz gives gz. The leading dot of .env starts
  // no extension, so it gives null, while the closing dot of "notes." gives an empty string.
  struct Case {
    std::string name;
    Json extension;
  } names[] = {{"Report.PDF", "pdf"}, {"a.tar.gz", "gz"}, {".env", nullptr}, {"notes.", ""}, {"plain", nullptr}};
  for (const auto& c : names) {
    put(at(c.name), "x");
    auto info = file_info({{"path", at(c.name).string()}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["extension"], c.extension) << c.name;
    EXPECT_EQ((*info)["hidden"], c.name.starts_with('.')) << c.name;
  }

  put(at("d/ten.bin"), std::string(10, 'a'));
  put(at("d/twenty.bin"), std::string(20, 'b'));
  put(at("d/sub/more.bin"), std::string(50, 'c'));
  auto folder = file_info({{"path", at("d").string()}});
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["type"], "directory");
  EXPECT_TRUE((*folder)["size"].is_null());
  // Only direct children count: two files of 10 + 20 bytes and one folder. The 50 bytes inside sub
  // are left out.
  EXPECT_EQ((*folder)["files"], 2);
  EXPECT_EQ((*folder)["directories"], 1);
  EXPECT_EQ((*folder)["files_bytes"], 30);

  fs::create_directory_symlink(at("d"), at("dlink"));
  auto link = file_info({{"path", at("dlink").string()}});
  ASSERT_TRUE(link);
  // The link itself is described, not the folder behind it: it has a size of its own and no counts
  // of contents.
  EXPECT_EQ((*link)["type"], "symlink");
  EXPECT_FALSE(link->contains("files"));
  EXPECT_TRUE((*link)["size"].is_number());

  put(at("ro.txt"), "x");
  fs::permissions(at("ro.txt"), fs::perms::owner_read);
  // Setting explicit times takes ownership of the file, not write permission, so this works after
  // the file became read-only.
  set_mtime(at("ro.txt"), -5);
  auto ro = file_info({{"path", at("ro.txt").string()}});
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)["readonly"], true);
  EXPECT_TRUE((*ro)["modified"].is_null());

  EXPECT_EQ((*ro)["executable"], false);
  put(at("run.sh"), "#!/bin/sh\n");
  fs::permissions(at("run.sh"), fs::perms::owner_read | fs::perms::owner_exec);
  auto script = file_info({{"path", at("run.sh").string()}});
  ASSERT_TRUE(script);
  EXPECT_EQ((*script)["executable"], true);
  // Folders normally carry execute bits, which permit entering them, and a link may show them as
  // well; neither counts as executable.
  EXPECT_EQ((*folder)["executable"], false);
  EXPECT_EQ((*link)["executable"], false);

  auto root = file_info({{"path", "/"}});
  ASSERT_TRUE(root);
  // The root path has no last component to serve as a name.
  EXPECT_TRUE((*root)["name"].is_null());

  auto missing = file_info({{"path", at("nope").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Не найдено: " + at("nope").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code, ToolCode::not_found);
  // A path below a file cannot be there either (ENOTDIR).
  auto inside_a_file = file_info({{"path", (at("ro.txt") / "x").string()}});
  // The system error differs from the one for a missing name, but the code is the same, so callers
  // need not tell the two apart.
  EXPECT_EQ(inside_a_file.error().code, ToolCode::not_found);
}

TEST_F(ListingTest, FileInfoTimeFormatAndVideoProject) {
  put(at("proj/nivora-video.json"), "{}");
  put(at("proj/scenes/a.txt"), "x");
  set_mtime(at("proj/scenes/a.txt"), 1'700'000'000);
  auto inside = file_info({{"path", at("proj/scenes/a.txt").string()}});
  ASSERT_TRUE(inside);
  // The project file lies one folder above scenes, so the folders over the file are searched, not
  // just its own.
  EXPECT_EQ((*inside)["video_project"], true);
  const std::string modified = (*inside)["modified"];
  // The date and time take 19 characters and the offset 6. The zone changes the digits, not the
  // length; index 22 is the colon inside the offset.
  EXPECT_EQ(modified.size(), 25u) << modified;  // 2023-11-14T22:13:20+00:00 in any zone
  EXPECT_EQ(modified[10], 'T');
  EXPECT_EQ(modified[22], ':');
  auto project = file_info({{"path", at("proj").string()}});
  ASSERT_TRUE(project);
  // The mark is for what lies inside a project; the project folder itself does not get it.
  EXPECT_FALSE(project->contains("video_project"));
}

}  // namespace
}  // namespace nivora::tools::files::testing
