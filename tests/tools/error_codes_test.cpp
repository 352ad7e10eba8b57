// The code a failed tool call carries: every reader of the manifest, named a file that is not there,
// answers not_found; broken, oversized and refused inputs of the representative readers answer their
// own codes; and the kinds the common failure constructors give survive the wrapping on their way up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/failure.hpp"
#include "base/staged_file.hpp"
#include "tests/files/fixture.hpp"
#include "tests/tools/manifest_paths.hpp"
#include "tools/system/external_program.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::testing {
namespace {

namespace fs = std::filesystem;
using files::testing::FileToolsTest;

std::string code_of(const ToolReply& reply) {
  return reply.ok ? "ok" : std::string(code_name(reply.code));
}

// The arguments of one reader's call that names `file` as what it reads (and `scratch` for what it
// writes); none for a tool this program does not serve (the application's own, with their services).
using Arguments = std::function<Json(const fs::path& file, const fs::path& scratch)>;

std::map<std::string, Arguments> reader_arguments() {
  const auto plain = [](std::string key = "path") {
    return Arguments([key](const fs::path& file, const fs::path&) { return Json{{key, file.string()}}; });
  };
  return {
      {"read_file", plain()},
      {"file_info", plain()},
      {"csv_read", plain()},
      {"read_xlsx", plain()},
      {"xlsx_inspect", plain()},
      {"table_query", plain()},
      {"read_docx", plain()},
      {"read_pdf", plain()},
      {"list_directory", plain()},
      {"search_files",
       [](const fs::path& file, const fs::path&) {
         return Json{{"path", file.string()}, {"contains", "а"}};
       }},
      {"find_duplicates", plain()},
      {"docx_compare",
       [](const fs::path& file, const fs::path&) {
         return Json{{"from", file.string()}, {"to", file.string()}};
       }},
      {"create_docx",
       [](const fs::path& file, const fs::path& scratch) {
         return Json{{"path", (scratch / "out.docx").string()}, {"source", file.string()}};
       }},
      {"docx_edit",
       [](const fs::path& file, const fs::path& scratch) {
         (void)library_registry().call("create_docx",
                                       {{"path", (scratch / "base.docx").string()}, {"paragraphs", {"а"}}});
         return Json{{"path", (scratch / "base.docx").string()},
                     {"operations", {{{"op", "append_blocks"}, {"source", file.string()}}}}};
       }},
      {"pdf_pages",
       [](const fs::path& file, const fs::path& scratch) {
         return Json{{"operation", "merge"},
                     {"paths", {file.string(), file.string()}},
                     {"destination", (scratch / "merged.pdf").string()}};
       }},
      {"copy_file",
       [](const fs::path& file, const fs::path& scratch) {
         return Json{{"from", file.string()}, {"to", (scratch / "copy").string()}};
       }},
      {"create_archive",
       [](const fs::path& file, const fs::path& scratch) {
         return Json{{"paths", {file.string()}}, {"destination", (scratch / "a.zip").string()}};
       }},
      {"extract_archive",
       [](const fs::path& file, const fs::path& scratch) {
         return Json{{"path", file.string()}, {"destination", (scratch / "out").string()}};
       }},
      {"run_command",
       [](const fs::path& file, const fs::path&) {
         return Json{{"command", "true"}, {"cwd", file.string()}};
       }},
      // The backups of a file that is gone are still listed: no failure to give a code.
      {"list_file_backups", nullptr},
      // The application's tools, served with its services (the registry's rule below covers them too).
      {"look_at_image", nullptr},
      {"browser_upload", nullptr},
      {"convert_document", nullptr},
      {"convert_file", nullptr},
      {"email_draft", nullptr},
      {"email_send", nullptr},
      {"open_file", nullptr},
      {"open_folder", nullptr},
      {"print_file", nullptr},
      {"video_render", nullptr},
      {"word_compare", nullptr},
  };
}

std::set<std::string> manifest_readers() {
  return nivora::test::manifest_tools_with_paths(NIVORA_TOOL_MANIFEST_FILE, "read");
}

TEST(ErrorCodeTable, EveryReaderOfTheManifestHasACase) {
  const auto readers = manifest_readers();
  ASSERT_FALSE(readers.empty()) << "no tool manifest at " << NIVORA_TOOL_MANIFEST_FILE;
  const auto cases = reader_arguments();
  for (const auto& tool : readers) EXPECT_TRUE(cases.contains(tool)) << tool << " reads a path and has no case here";
  for (const auto& [tool, arguments] : cases)
    EXPECT_TRUE(readers.contains(tool)) << tool << " is no reader of the manifest";
}

class ErrorCodeTest : public FileToolsTest {};

TEST_F(ErrorCodeTest, EveryReaderNamedAMissingFileAnswersNotFound) {
  const auto readers = manifest_readers();
  for (const auto& [tool, arguments] : reader_arguments()) {
    if (!arguments || !readers.contains(tool)) continue;
    for (const std::string missing : {"нет такого.xlsx", "нет папки/файл.docx"}) {
      SCOPED_TRACE(tool + " on «" + missing + "»");
      const fs::path scratch = at("scratch-" + tool);
      fs::create_directories(scratch);
      const auto reply = library_registry().call(tool, arguments(at(missing), scratch));
      EXPECT_EQ(code_of(reply), "not_found") << reply.error.value_or("");
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    }
  }
}

TEST_F(ErrorCodeTest, BrokenOversizedAndRefusedInputsAnswerTheirCodes) {
  put(at("not-a-zip.xlsx"), "это не книга, а просто текст");
  put(at("not-a-zip.docx"), "это не документ, а просто текст");
  put(at("cut.pdf"), "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>en");
  // A ZIP that holds no workbook parts: a package, but not a workbook.
  ASSERT_EQ(library_registry()
                .call("create_archive",
                      {{"paths", {at("not-a-zip.docx").string()}}, {"destination", at("plain.zip").string()}})
                .ok,
            true);
  fs::copy_file(at("plain.zip"), at("plain.xlsx"));
  fs::copy_file(at("plain.zip"), at("plain.docx"));
  // Sparse files: their size is what the readers refuse, without the disk holding it.
  const auto sized = [&](const std::string& name, std::uint64_t bytes) {
    put(at(name), "");
    fs::resize_file(at(name), bytes);
    return at(name).string();
  };
  const std::string big_csv = sized("big.csv", (50u << 20) + 1);
  const std::string big_markdown = sized("big.md", (2u << 20) + 1);
  const std::string big_text = sized("big.txt", (5u << 20) + 1);
  ASSERT_EQ(::mkfifo(at("fifo.txt").c_str(), 0600), 0);
  put(at("read-only.txt"), "а");
  fs::permissions(at("read-only.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  struct Case {
    std::string tool;
    Json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"read_xlsx", {{"path", at("not-a-zip.xlsx").string()}}, "parse_failed"},
      {"xlsx_inspect", {{"path", at("not-a-zip.xlsx").string()}}, "parse_failed"},
      {"table_query", {{"path", at("not-a-zip.xlsx").string()}}, "parse_failed"},
      {"read_xlsx", {{"path", at("plain.xlsx").string()}}, "parse_failed"},
      {"read_docx", {{"path", at("not-a-zip.docx").string()}}, "parse_failed"},
      {"read_docx", {{"path", at("plain.docx").string()}}, "parse_failed"},
      {"docx_compare", {{"from", at("not-a-zip.docx").string()}, {"to", at("plain.docx").string()}}, "parse_failed"},
      {"read_pdf", {{"path", at("cut.pdf").string()}}, "parse_failed"},
      {"csv_read", {{"path", big_csv}}, "too_large"},
      {"read_xlsx", {{"path", big_csv}}, "too_large"},
      {"create_docx", {{"path", at("out.docx").string()}, {"source", big_markdown}}, "too_large"},
      {"read_file", {{"path", big_text}}, "too_large"},
      {"read_file", {{"path", at("fifo.txt").string()}}, "refused"},
      {"write_file", {{"path", at("read-only.txt").string()}, {"content", "б"}}, "refused"},
      {"run_command", {{"command", "rm -rf /"}}, "refused"},
      {"run_command", Json::object(), "bad_arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const auto reply = library_registry().call(c.tool, c.args);
    EXPECT_EQ(code_of(reply), c.code) << reply.error.value_or("");
  }
}

// The registry's rule holds for any handler, the application's own included: a plain failure of a
// call whose read path names nothing is not_found; a failure with its own code keeps it, and a path
// that is only written decides nothing.
TEST_F(ErrorCodeTest, APlainFailureOverAMissingReadPathIsNotFound) {
  ToolRegistry registry;
  const auto fails = [](const Json&) -> ToolResult { return std::unexpected(base::Failure("сбой")); };
  const auto times_out = [](const Json&) -> ToolResult { return std::unexpected(base::timed_out("долго")); };
  registry.add({"reads", {{"from", PathUse::read}, {"to", PathUse::write}}, value(+fails)});
  registry.add({"reads_slowly", {{"path", PathUse::read}}, value(+times_out)});
  put(at("есть.txt"), "а");
  const std::string here = at("есть.txt").string();
  const std::string gone = at("нет.txt").string();
  EXPECT_EQ(code_of(registry.call("reads", {{"from", gone}, {"to", here}})), "not_found");
  EXPECT_EQ(code_of(registry.call("reads", {{"from", here}, {"to", gone}})), "failed");
  EXPECT_EQ(code_of(registry.call("reads", {{"from", here}})), "failed");
  EXPECT_EQ(code_of(registry.call("reads_slowly", {{"path", gone}})), "timeout");
}

// The kinds of the common constructors reach the reply through the texts that wrap them.
TEST_F(ErrorCodeTest, AFailuresKindSurvivesTheWordsPutAroundIt) {
  const base::Failure cause = base::read_failure("No such file or directory", ENOENT);
  const base::Failure wrapped = "Не удалось открыть книгу " + std::string("a.xlsx") + ": " + cause + ".";
  EXPECT_EQ(wrapped, "Не удалось открыть книгу a.xlsx: No such file or directory.");
  EXPECT_EQ(ToolError(wrapped).code, ToolCode::not_found);
  EXPECT_EQ(ToolError(base::read_failure("Input/output error", EIO)).code, ToolCode::read_failed);
  EXPECT_EQ(ToolError(base::write_failure("No space left on device", ENOSPC)).code, ToolCode::disk_full);
  EXPECT_EQ(ToolError(base::write_failure("Permission denied", EACCES)).code, ToolCode::access_denied);
  // A path typed as a plain text drops the kind: a plain failure, as before.
  const std::string plain = wrapped;
  EXPECT_EQ(ToolError(plain).code, ToolCode::failed);

  // The staged write's own failures: a folder that is not there, and a name of another file's folder.
  const auto none =
      base::write_staged_file(at("нет папки/файл.txt"), [](base::StagedFile& file) { return file.write("а"); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ToolError(none.error()).code, ToolCode::not_found);
  const auto copied = base::copy_file_staged(at("нет.txt"), at("копия.txt"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(ToolError(copied.error()).code, ToolCode::not_found);

  // An outside program past its limit: a time-out, which the converters tell by its kind.
  const auto ran = system::run_external_program("/bin/sleep", {"infinity"}, std::chrono::milliseconds(1), nullptr, {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ToolError(ran.error()).code, ToolCode::timeout);

  // One that cannot start: a kind of its own, which the converters tell it by, the words and the code as they were.
  const fs::path missing = at("нет-такой-программы");
  const auto unstarted = system::run_external_program(missing.string(), {}, std::chrono::seconds(5), nullptr, {});
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_EQ(unstarted.error().kind(), base::FailureKind::not_started);
  EXPECT_TRUE(unstarted.error().starts_with("нет-такой-программы не запускается: ")) << unstarted.error();
  EXPECT_EQ(ToolError(unstarted.error()).code, ToolCode::failed);
}

}  // namespace
}  // namespace nivora::tools::testing
