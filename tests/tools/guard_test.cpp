// The workspace guard, the command guard for the backup store, artifacts and the screenshot names.
#include <gtest/gtest.h>

#include "tests/tools/temp_data.hpp"
#include "tools/backup.hpp"
#include "tools/command_guard.hpp"
#include "tools/path_env.hpp"
#include "tools/snapshots.hpp"
#include "tools/tool_registry.hpp"
#include "tools/workspace_guard.hpp"

namespace nivora::tools {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class WorkspaceGuardTest : public test::TempDataTest {};

// Real directories and a real link are laid out because the verdict depends on where a path leads
// on disk, not on its spelling alone.
TEST_F(WorkspaceGuardTest, Table) {
  const auto ws = work / "ws";
  fs::create_directories(ws / "sub");
  fs::create_directories(work / "outside");
  fs::create_directories(work / "ws-sibling");
  // The link sits inside the root but points out of it, so comparing path text would accept
  // ws/escape/x. The table expects a refusal there, which requires following links first.
  fs::create_directory_symlink(work / "outside", ws / "escape");
  // Roots come one per line. The first ends in \r\n, so a stray \r must not spoil it, and the
  // second does not exist, which must not stop the first from serving.
  const std::string guard = ws.string() + "\r\n" + (work / "missing-root").string() + "\n";
  const std::string outside_prefix = "Путь ";
  // The path arguments a tool could register, in the order the guard then tests them.
  const PathArg registered[] = {{"path", PathUse::write},         {"output", PathUse::write},
                                {"cwd", PathUse::read},           {"paths[]", PathUse::read},
                                {"attachments[]", PathUse::read}, {"operations[].source", PathUse::read}};
  // args is any JSON value, since the table also passes null and a bare array.
  struct Case {
    Json args;
    std::string expected_start;  // empty: allowed
  };
  // Values that are not strings are passed over: 5 under path is allowed, and in paths the 1 is
  // skipped while the string after it is still tested. In the case with both output and path
  // outside, the refusal names path, because path is registered first although output sorts first
  // in the JSON object.
  const Case cases[] = {
      {{{"path", ws.string()}}, ""},
      {{{"path", (ws / "sub" / "new" / "file.txt").string()}}, ""},
      {{{"path", (ws / "sub" / ".." / "sub").string()}}, ""},
      {{{"path", (ws / ".." / "outside").string()}}, outside_prefix},
      {{{"path", (work / "ws-sibling" / "x").string()}}, outside_prefix},
      {{{"path", (ws / "escape" / "x").string()}}, outside_prefix},
      {{{"cwd", "relative/dir"}}, "Ожидался абсолютный путь, получен relative/dir"},
      {{{"paths", Json::array({1, (ws / "a").string()})}}, ""},
      {{{"path", 5}}, ""},
      {{{"output", (work / "outside").string()}, {"path", (work / "ws-sibling").string()}},
       "Путь " + (work / "ws-sibling").string()},
      {nullptr, ""},
      {Json::array({"/etc"}), ""},
      {{{"attachments", Json::array({"/etc/passwd"})}}, outside_prefix},
      {{{"operations", Json::array({{{"op", "insert"}}, {{"source", "/etc/passwd"}}})}}, outside_prefix},
      {{{"operations", Json::array({{{"source", (ws / "a.md").string()}}, "text"})}}, ""},
      // Keys the tool did not register are not paths, whatever they hold.
      {{{"from", "2024-01-01"}, {"to", (work / "outside").string()}}, ""},
  };
  for (const auto& c : cases) {
    const auto refusal = check_workspace_guard(registered, c.args, guard);
    if (c.expected_start.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.args.dump() << " -> " << refusal.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the refusal.
      ASSERT_TRUE(refusal.has_value()) << c.args.dump();
      EXPECT_TRUE(refusal->starts_with(c.expected_start)) << *refusal;
      // A root that does not resolve stays out of the text shown to the user.
      EXPECT_EQ(refusal->find("missing-root"), std::string::npos) << *refusal;
    }
  }
  // The message also gives the resolved target: ws/escape/x becomes work/outside/x, even though x
  // itself was never created.
  const auto escaped = check_workspace_guard(registered, {{"path", (ws / "escape" / "x").string()}}, guard);
  EXPECT_NE(escaped->find("настоящий путь — " + (work / "outside" / "x").string() + ")"), std::string::npos);
}

// Without one usable root the guard refuses even when no path argument is registered, so a tool
// that takes only an expression is stopped too.
TEST_F(WorkspaceGuardTest, RootsThatDoNotResolve) {
  EXPECT_EQ(*check_workspace_guard({}, Json::object(), ""),
            "Рабочая папка недоступна: корень не передан. Действие требует подтверждения пользователя.");
  // The root is passed with a newline, yet the expected text has none: the line is split off
  // before it is quoted, and the system's error text follows it.
  const auto missing = (work / "gone").string();
  EXPECT_EQ(*check_workspace_guard({}, {{"expression", "1+1"}}, missing + "\n"),
            "Рабочая папка недоступна: " + missing +
                ": No such file or directory. Действие требует подтверждения пользователя.");
}

class CommandGuardTest : public test::TempDataTest {};

TEST_F(CommandGuardTest, Table) {
  const std::string store = find_backup_store()->root.string();
  // A refusal takes both a matching command word and the store's path. The word matches in any
  // case, behind a directory and with .exe, but only whole: rmx, xrm and the folder in /opt/rm/ do
  // not count. Reading the store or copying into it with cp passes, while robocopy is refused even
  // with the store as its source. The $env:LOCALAPPDATA spelling is caught without being expanded.
  const std::pair<std::string, bool> cases[] = {
      {"rm -rf /tmp/x", false},
      {"rm -rf " + store, true},
      {"RM -RF " + store + "/", true},
      {"Remove-Item -Recurse $env:LOCALAPPDATA\\nivora\\app\\data\\backups", true},
      {"python3 -c \"import shutil; shutil.rmtree('" + store + "')\"", true},
      {"cat " + store + "/journal.jsonl", false},
      {"cp /tmp/a " + store + "/", false},
      {"robocopy " + store + " /tmp/out", true},
      {"/usr/bin/rm.exe " + store + "/x", true},
      {"rmx " + store, false},
      {"xrm " + store, false},
      {"cat /opt/rm/" + store, false},
  };
  for (const auto& [command, refused] : cases) {
    EXPECT_EQ(guard_store_in_command(command).has_value(), refused) << command;
  }
}

TEST(Artifacts, NamesAndKinds) {
  // Exact dumps work as expectations because nlohmann::json keeps object keys sorted by name.
  EXPECT_EQ(artifact_descriptor("/home/u/Отчёт.docx", "docx").dump(),
            R"({"kind":"docx","name":"Отчёт.docx","path":"/home/u/Отчёт.docx"})");
  // A trailing slash does not leave the name empty; the last real component is used.
  EXPECT_EQ(artifact_descriptor("/home/u/folder/", "folder")["name"], "folder");
  EXPECT_EQ(artifact_descriptor("", "folder")["name"], "");
  // Extensions compare without regard to case, and the older .doc and .xls fall back to file. A
  // bare .docx is a file name with no extension, so it is a plain file as well.
  const std::pair<const char*, const char*> kinds[] = {
      {"a.DOCX", "docx"}, {"a.doc", "file"}, {"a.xls", "file"}, {".docx", "file"}, {"a.pdf", "pdf"},
  };
  for (const auto& [path, kind] : kinds) EXPECT_EQ(artifact_kind_for_extension(path), kind) << path;
  EXPECT_EQ(file_kind_for_path("x.JPEG"), "image");
  EXPECT_EQ(file_kind_for_path("x.tiff"), "file");
  EXPECT_EQ(file_kind_for_path("x.pdf"), "pdf");
  // With no backup id the key is left out, not written as null.
  EXPECT_EQ(tool_reply_path("/a", std::nullopt).dump(), R"({"path":"/a"})");
  // Merged keys win over the reply's own: path changes from /a to /b, while backup_id survives
  // because the second object lacks it.
  EXPECT_EQ(merge_into_reply(tool_reply_path("/a", "id"), {{"path", "/b"}, {"rows", 3}}).dump(),
            R"({"backup_id":"id","path":"/b","rows":3})");
  // A value that is not an object has no keys to merge, so the reply stays as it was.
  EXPECT_EQ(merge_into_reply(tool_reply_path("/a", std::nullopt), 5).dump(), R"({"path":"/a"})");
  EXPECT_EQ(ToolReply::success(nullptr).to_json().dump(), R"({"data":null,"ok":true})");
  // A failure carries its machine code beside the text.
  EXPECT_EQ(ToolReply::failure("x").to_json().dump(), R"({"code":"failed","error":"x","ok":false})");
  EXPECT_EQ(ToolReply::failure("x", ToolCode::locked).to_json()["code"], "locked");
}

TEST(Registry, TheLibraryServesItsToolsByExactName) {
  const auto& library = library_registry();
  // The exact count must be updated whenever a tool joins or leaves the library.
  EXPECT_EQ(library.tools().size(), 39u);
  const auto calc = library.call("calc", {{"expression", "2+2"}});
  EXPECT_TRUE(calc.ok);
  const auto bad = library.call("vat_calc", Json::object());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.code, ToolCode::failed);
  // Lookup neither folds case nor trims spaces, and the error repeats the name exactly as it was
  // given.
  for (const char* name : {"Calc", "calc ", "browser_open"}) {
    const auto unknown = library.call(name, Json::object());
    EXPECT_EQ(unknown.error, "Неизвестный tool: " + std::string(name));
    EXPECT_EQ(unknown.code, ToolCode::unknown_tool);
  }
}

// Supplies an error with a code of its own, to show that it is not flattened to the default
// failed.
std::expected<Json, ToolError> coded_failure(const Json&) {
  return std::unexpected(ToolError("нет файла", ToolCode::not_found));
}
Json text_reader(const Json&) {
  return "text";
}
std::expected<ValueWithImages, std::string> recogniser(const Json&) {
  return ValueWithImages{"seen", {"/tmp/p.png"}};
}

TEST(Registry, VariantsCodesAndTheManifest) {
  ToolRegistry registry;
  // yields_to names the argument that takes a call away from this handler.
  registry.add(
      {.name = "read", .paths = {{"path", PathUse::read}}, .handler = plain_value(text_reader), .yields_to = "ocr"});
  registry.add({"missing", {{"path", PathUse::write}}, value(coded_failure)});
  // Until a variant serves it, a call with the flag set answers as an unknown tool, not as the reader.
  EXPECT_EQ(registry.call("read", {{"ocr", true}}).code, ToolCode::unknown_tool);
  // Only the JSON boolean true sets the flag; the string "true" still goes to the reader.
  EXPECT_EQ(registry.call("read", {{"ocr", "true"}}).data, Json("text"));
  // Adding the same name with when set attaches a variant and does not replace the reader, which
  // still answers the call without the flag below.
  registry.add(
      {.name = "read", .paths = {{"path", PathUse::read}}, .handler = value_with_images(recogniser), .when = "ocr"});
  // The handler's value becomes data, and each image path it returned becomes an artifact.
  const auto recognised = registry.call("read", {{"ocr", true}});
  EXPECT_EQ(recognised.data, Json("seen"));
  ASSERT_EQ(recognised.artifacts.size(), 1u);
  EXPECT_EQ(recognised.artifacts[0]["kind"], "image");
  EXPECT_EQ(registry.call("read", Json::object()).data, Json("text"));
  // The handler's code reaches the reply.
  const auto missing = registry.call("missing", Json::object());
  EXPECT_EQ(missing.to_json().dump(), R"({"code":"not_found","error":"нет файла","ok":false})");

  const Json manifest = tool_manifest(registry);
  EXPECT_EQ(manifest["platform"], "linux");
  // result records which wrapper the handler was registered with, and yields_to and variants are
  // absent for a tool that has neither.
  EXPECT_EQ(manifest["tools"]["missing"].dump(), R"({"paths":[{"key":"path","use":"write"}],"result":"value"})");
  EXPECT_EQ(manifest["tools"]["read"]["result"], "plain_value");
  EXPECT_EQ(manifest["tools"]["read"]["yields_to"], "ocr");
  EXPECT_EQ(manifest["tools"]["read"]["variants"]["ocr"]["result"], "value_with_images");
  // The codes cover more than this registry's tools can return; neither handler here yields
  // outside_workspace.
  EXPECT_NE(std::ranges::find(manifest["codes"], Json("outside_workspace")), manifest["codes"].end());
}

TEST(Screenshots, NamePatterns) {
  // Two shapes match in any case: shot- with digits only, or date, time, label and a six-character
  // suffix. The label may contain hyphens, as in browser-shot, but may not be empty or hold an
  // underscore or Cyrillic letters. The suffix abcde fails for being one character short.
  const std::pair<const char*, bool> cases[] = {
      {"SHOT-123.PNG", true},
      {"20240101-120000-Vision-ABCDEF.JPG", true},
      {"20240101-120000-browser-shot-abc123.png", true},
      {"shot-12a.png", false},
      {"shot-.png", false},
      {"20240101-120000-vision-abcde.png", false},
      {"20240101-120000--abcdef.png", false},
      {"20240101-120000-a_b-abcdef.png", false},
      {"20240101-120000-vision-abcdef.jpeg", false},
      {"20240101-120000-видео-abcdef.png", false},
      {"shot-1.gif", false},
  };
  for (const auto& [name, match] : cases) EXPECT_EQ(is_screenshot_name(name), match) << name;
}

class SnapshotTest : public test::TempDataTest {};

TEST_F(SnapshotTest, TidyDeletesOnlyOldMatchingFilesOncePerSixHours) {
  // The throttle outlives a single test, so it is cleared to let the first tidy run whatever ran
  // before.
  reset_screenshot_throttle();
  // This call must come before the old files are written, because it tidies the folder itself and
  // starts the throttle period tested below.
  const auto path = new_screenshot_path("vision");
  ASSERT_TRUE(path.has_value());
  const auto folder = fs::path(*path).parent_path();
  EXPECT_TRUE(is_screenshot_name(fs::path(*path).filename().string())) << *path;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 15);
  for (const char* name : {"shot-1.png", "keep.png", "shot-2.png"}) {
    test::write_file(folder / name, "x");
    // The time is set after writing, since writing would make the file new again.
    fs::last_write_time(folder / name, old_time);
  }
  test::write_file(folder / "shot-3.png", "fresh");
  // An old directory with a matching name must survive, so the name and age are not enough: the
  // entry has to be a file.
  fs::create_directories(folder / "shot-4.png");
  fs::last_write_time(folder / "shot-4.png", old_time);
  // The throttle of new_screenshot_path's own tidy: the next tidy within 6 hours does nothing.
  prune_screenshots(folder);
  EXPECT_TRUE(fs::exists(folder / "shot-1.png"));
  // Clearing the throttle stands in for the six hours passing.
  reset_screenshot_throttle();
  prune_screenshots(folder);
  EXPECT_FALSE(fs::exists(folder / "shot-1.png"));
  EXPECT_FALSE(fs::exists(folder / "shot-2.png"));
  EXPECT_TRUE(fs::exists(folder / "keep.png"));
  EXPECT_TRUE(fs::exists(folder / "shot-3.png"));
  EXPECT_TRUE(fs::is_directory(folder / "shot-4.png"));
}

TEST(PathEnv, ListAndValue) {
  ::setenv("NIVORA_TEST_ROOT", "/opt/root", 1);
  PathSources s;
  // The empty entry between the two colons is dropped, and /bin/ keeps its slash in the result.
  s.process = "/usr/bin::/bin/";
  // /bin repeats /bin/ from the process list, because a trailing slash is ignored when comparing,
  // and the first spelling stays. A known variable is expanded, an unknown one remains as written,
  // and a single % is ordinary text.
  s.machine = "/bin:%NIVORA_TEST_ROOT%/bin:%NIVORA_NO_SUCH%/x:%lone";
  s.user = "/usr/bin/";
  // The links folder is missing from the directory list and appears only in the value for child
  // processes, at the end.
  s.links_folder = "/home/u/.local/bin";
  EXPECT_EQ(path_directory_list(s),
            (std::vector<std::string>{"/usr/bin", "/bin/", "/opt/root/bin", "%NIVORA_NO_SUCH%/x", "%lone"}));
  EXPECT_EQ(path_value_for_children(s), "/usr/bin:/bin/:/opt/root/bin:%NIVORA_NO_SUCH%/x:%lone:/home/u/.local/bin");
  // Two adjacent percent signs enclose no name, so they are kept and not collapsed into one.
  EXPECT_EQ(expand_env_refs("a%%b"), "a%%b");
}

}  // namespace
}  // namespace nivora::tools
