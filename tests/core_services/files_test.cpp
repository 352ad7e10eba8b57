// Dialog arguments through the fake dialogs, and the starter workspace.
#include <gtest/gtest.h>

#include "src/core_services/files.hpp"
#include "src/core_services/ui_locale.hpp"
#include "src/platform/fake/fake_dialogs.hpp"
#include "tests/core_services/app_fixture.hpp"

namespace nivora::core_services {
namespace {

// Calls the dialog commands by name and checks both ends: the reply that comes back and the
// request the fake dialogs recorded. An answer is queued before the call that uses it up, and a
// picker with nothing queued behaves as if the user cancelled. The attachment pickers are plain
// functions, so their test hands them a fake of its own. The starter workspace tests look instead
// at what the command replies and leaves on disk under the fixture's root.
class DialogCommandsTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The expected titles are Russian text, so each test starts from this language even after
    // another one switched it to English.
    apply_ui_locale("ru");
  }
};

TEST_F(DialogCommandsTest, SaveFileFilterAndTitle) {
  struct Case {
    Json extension;  // null: the key is left out
    std::optional<platform::FileFilter> filter;
  };
  // "xlsx" yields both parts of the filter: the name "XLSX" and the pattern "*.xlsx". With the key
  // left out the request must carry no filter.
  const Case cases[] = {
      {"xlsx", platform::FileFilter{"XLSX", {"*.xlsx"}}},
      {"", std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension.dump());
    Json args{{"defaultName", "Финансы 2026.xlsx"}};
    if (!c.extension.is_null()) args["extension"] = c.extension;
    // One call uses up one answer, so it is queued afresh in each round.
    dialogs->answer(root / "chosen.xlsx");
    EXPECT_EQ(call("select_save_file", args).value(), (root / "chosen.xlsx").string());
    const auto request = std::get<platform::SaveFileRequest>(dialogs->requests().back());
    EXPECT_EQ(request.title, "Куда сохранить файл");
    EXPECT_EQ(request.default_name, "Финансы 2026.xlsx");
    // Stops here on a mismatch, because the lines below dereference the optional.
    ASSERT_EQ(request.filter.has_value(), c.filter.has_value());
    if (c.filter) {
      EXPECT_EQ(request.filter->name, c.filter->name);
      EXPECT_EQ(request.filter->patterns, c.filter->patterns);
    }
  }
}

TEST_F(DialogCommandsTest, CancelGivesNullAndTheTitleFollowsTheLanguage) {
  apply_ui_locale("en");
  // No answer is queued, so the dialog counts as cancelled: the command still succeeds, with null
  // as its value. The null extension is sent as a key here, unlike in the table above.
  EXPECT_EQ(call("select_save_file", {{"defaultName", "a.xlsx"}, {"extension", Json()}}).value(), Json());
  EXPECT_EQ(call("select_directory").value(), Json());
  const auto requests = dialogs->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::get<platform::SaveFileRequest>(requests[0]).title, "Where to save the file");
  EXPECT_EQ(std::get<platform::FolderRequest>(requests[1]).title, "Choose a working folder");
}

TEST_F(DialogCommandsTest, FolderPickerStartsOnlyInAnExistingFolder) {
  write(root / "plain.txt", "x");
  std::filesystem::create_directories(root / "notes");
  struct Case {
    Json default_path;
    std::optional<std::filesystem::path> start;
  };
  // Only an existing folder is passed on as the start. A plain file, a missing path or null opens
  // the dialog without one, and the user's choice is still returned.
  const Case cases[] = {
      {(root / "notes").string(), root / "notes"},
      {(root / "plain.txt").string(), std::nullopt},
      {(root / "missing").string(), std::nullopt},
      {"", std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_path.dump());
    dialogs->answer(root / "notes");
    EXPECT_EQ(call("select_directory", {{"defaultPath", c.default_path}}).value(), (root / "notes").string());
    EXPECT_EQ(std::get<platform::FolderRequest>(dialogs->requests().back()).start_folder, c.start);
  }
}

TEST_F(DialogCommandsTest, AttachmentPickersTitlesStartFolderAndCancel) {
  std::filesystem::create_directories(root / "docs");
  platform::FakeDialogs fake;
  // With b.txt queued before a.png, a result that was sorted would fail the comparison.
  fake.answer_files({root / "b.txt", root / "a.png"});
  EXPECT_EQ(pick_attachment_files(fake, (root / "docs").string()),
            (std::vector<std::filesystem::path>{root / "b.txt", root / "a.png"}));
  EXPECT_TRUE(pick_attachment_files(fake, (root / "missing").string()).empty());  // cancelled
  fake.answer(root / "docs");
  EXPECT_EQ(pick_attachment_folder(fake, std::nullopt), root / "docs");
  apply_ui_locale("en");
  EXPECT_FALSE(pick_attachment_folder(fake, (root / "docs").string()).has_value());

  const auto requests = fake.requests();
  // Cancelled pickers are recorded too, so four calls give four requests: two for files, then two
  // for folders.
  ASSERT_EQ(requests.size(), 4u);
  const auto& first = std::get<platform::OpenFilesRequest>(requests[0]);
  EXPECT_EQ(first.title, "Выберите файлы или фото");
  EXPECT_EQ(first.start_folder, root / "docs");
  EXPECT_EQ(std::get<platform::OpenFilesRequest>(requests[1]).start_folder, std::nullopt);
  EXPECT_EQ(std::get<platform::FolderRequest>(requests[2]).title, "Выберите папку");
  EXPECT_EQ(std::get<platform::FolderRequest>(requests[3]).title, "Choose a folder");
  EXPECT_EQ(std::get<platform::FolderRequest>(requests[3]).start_folder, root / "docs");
}

TEST_F(DialogCommandsTest, AMissingDefaultNameIsRefusedBeforeAnyDialog) {
  const auto refused = call("select_save_file", {{"extension", "xlsx"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("invalid args `defaultName`"));
  EXPECT_TRUE(dialogs->requests().empty());
}

TEST_F(DialogCommandsTest, StarterWorkspaceTwiceKeepsTheContent) {
  const auto folder = root / "home" / "nivora";
  const Json expected{{"path", folder.string()}};
  EXPECT_EQ(call("setup_starter_workspace").value(), expected);
  write(folder / "report.txt", "kept");
  // The second call finds the folder already there, replies the same and leaves report.txt alone.
  EXPECT_EQ(call("setup_starter_workspace").value(), expected);
  EXPECT_EQ(read(folder / "report.txt"), "kept");
}

TEST_F(DialogCommandsTest, StarterWorkspaceOverAPlainFileFails) {
  write(root / "home" / "nivora", "not a folder");
  const auto reply = call("setup_starter_workspace");
  ASSERT_FALSE(reply.has_value());
  const std::string text = reply.error().get<std::string>();
  const std::string prefix = "Не удалось создать рабочую папку " + (root / "home" / "nivora").string() + ": ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // The system's own words and number sit between the prefix and the closing bracket, so only the
  // shape "(os error N)" is checked.
  EXPECT_TRUE(text.ends_with(")")) << text;
  EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
  EXPECT_EQ(read(root / "home" / "nivora"), "not a folder");
}

TEST(StarterWorkspace, NoHomeIsItsOwnError) {
  EXPECT_EQ(create_starter_workspace(std::nullopt).error(), "Не удалось определить домашнюю папку пользователя");
}

}  // namespace
}  // namespace nivora::core_services
