// batch_rename: templates, find-and-replace, conflicts, the plan note and applying without overwriting.
#include <ctime>

#include "tests/files/fixture.hpp"
#include "tools/files/file_tools.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

// Runs batch_rename on real files in a temporary folder and compares its JSON reply with exact
// names, counts and messages. The plan helper serves the common case: it points the call at the
// folder t and flattens the planned and skipped rows into one list that a test can compare in one
// line. Tests that look at errors, counters or notes call batch_rename directly. Calls without
// apply leave the files as they are, so one test can plan many times over the same files.
class BatchRenameTest : public FileToolsTest {
 protected:
  // The new names of the plan (or the skip reasons), by old name.
  std::vector<std::string> plan(const Json& extra) {
    Json args = extra;
    args["path"] = at("t").string();
    auto reply = batch_rename(args);
    EXPECT_TRUE(reply) << reply.error();
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the helper, and a failed reply has no rows to read, so the list
    // stays empty.
    if (!reply) return out;
    for (const auto& row : (*reply)["planned"]) out.push_back(fs::path(std::string(row["to"])).filename().string());
    // Skipped rows follow all planned ones whatever their place in the folder; the prefix keeps a
    // reason from passing for a file name.
    for (const auto& row : (*reply)["skipped"]) out.push_back("skip:" + std::string(row["reason"]));
    return out;
  }
};

TEST_F(BatchRenameTest, TemplatesExpandPlaceholders) {
  using V = std::vector<std::string>;
  // The plan comes in name order: A.pdf takes 001 although b.PDF is written first. Each file keeps
  // its own extension, capitals included.
  put(at("t/b.PDF"), "x");
  put(at("t/A.pdf"), "x");
  EXPECT_EQ(plan({{"template", "Отчёт_{n:3}"}}), (V{"Отчёт_001.pdf", "Отчёт_002.PDF"}));
  // The width pads without cutting: counting from 9, {n:+2} gives 09 and then 10.
  EXPECT_EQ(plan({{"template", "{n:+2}-{parent}"}, {"start", 9}}), (V{"09-t.pdf", "10-t.PDF"}));
  // {original} already holds the extension, so none is added after .bak.
  EXPECT_EQ(plan({{"template", "{original}.bak"}}), (V{"A.pdf.bak", "b.PDF.bak"}));
  // A width on a text placeholder has no effect: {ext:2} still gives all of pdf.
  EXPECT_EQ(plan({{"template", "{name}_{ext:2}"}}), (V{"A_pdf.pdf", "b_PDF.PDF"}));
  // The unknown {x} stays as plain text, so both files want the same name. The targets {x}.pdf and
  // {x}.PDF differ only in case and still clash; the extension filter ignores case too.
  EXPECT_EQ(plan({{"template", "{x}"}, {"extensions", {"PDF"}}, {"start", -1}}),
            (V{"{x}.pdf", "skip:такое имя уже получает другой файл в этом же плане"}));
  EXPECT_EQ(plan({{"template", "a{n"}, {"extensions", {"pdf"}}}).front(), "a{n.pdf");

  put(at("t/scan.jpg"), "x");
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  // mktime reads the fields as local time, and -1 lets it work out daylight saving itself.
  tm.tm_isdst = -1;
  set_mtime(at("t/scan.jpg"), std::mktime(&tm));
  EXPECT_EQ(plan({{"template", "{date}_{name}"}, {"extensions", {"jpg"}}}), (V{"2024-03-05_scan.jpg"}));

  // An oversized width fails the whole call, unlike the unclosed brace above, which stays in the
  // name as text.
  auto too_wide = batch_rename({{"path", at("t").string()}, {"template", "{n:70000}"}});
  ASSERT_FALSE(too_wide);
}

TEST_F(BatchRenameTest, FindReplaceAndNameChecks) {
  using V = std::vector<std::string>;
  put(at("t/img_01.JPG"), "x");
  EXPECT_EQ(plan({{"find", "IMG"}, {"replace", "Фото"}}), (V{"Фото_01.JPG"}));
  auto exact = batch_rename({{"path", at("t").string()}, {"find", "IMG"}, {"replace", "Фото"}, {"ignore_case", false}});
  ASSERT_TRUE(exact);
  // A name without a match counts as unchanged; it is neither planned nor skipped.
  EXPECT_EQ((*exact)["unchanged"], 1);
  EXPECT_EQ((*exact)["planned_count"], 0);

  struct Case {
    std::string replace, to, reason;
  } bad[] = {
      {"", "", "пустое имя"},  // the whole name replaced by nothing
      {"..", "..", "пустое имя"},
      {"a:b", "a:b", "недопустимые символы в имени"},
      {"итог.", "итог.", "имя не может заканчиваться точкой или пробелом"},
  };
  for (const auto& c : bad) {
    // The find text is the whole name with its extension, so the replacement alone becomes the new
    // name. A bad name skips that file, but the call itself succeeds.
    auto reply = batch_rename({{"path", at("t").string()}, {"find", "img_01.JPG"}, {"replace", c.replace}});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["skipped"].size(), 1u) << c.replace;
    EXPECT_EQ((*reply)["skipped"][0]["to"], c.to);
    EXPECT_EQ((*reply)["skipped"][0]["reason"], c.reason);
  }
}

TEST_F(BatchRenameTest, ExistingFilesBlockAndApplyNeverOverwrites) {
  put(at("t/a.txt"), "a");
  put(at("t/b.txt"), "b");
  put(at("t/report.TXT"), "r");
  auto planned = batch_rename({{"path", at("t").string()}, {"find", "a.txt"}, {"replace", "b.txt"}});
  ASSERT_TRUE(planned);
  EXPECT_EQ((*planned)["skipped"][0]["reason"], "файл с таким именем уже есть — ничего не перезаписываю");
  EXPECT_EQ((*planned)["skipped"][0]["to"], at("t/b.txt").string());
  EXPECT_EQ((*planned)["applied"], false);
  EXPECT_EQ((*planned)["note"],
            "Это план: покажите его пользователю и повторите вызов с apply=true после подтверждения");
  EXPECT_EQ(get(at("t/b.txt")), "b");

  // With exact case only report.TXT contains .TXT, hence one rename out of three files.
  auto applied = batch_rename(
      {{"path", at("t").string()}, {"find", ".TXT"}, {"replace", ".txt"}, {"ignore_case", false}, {"apply", true}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["renamed_count"], 1);
  EXPECT_EQ((*applied)["renamed"][0]["to"], at("t/report.txt").string());
  EXPECT_EQ((*applied)["note"], "Переименование выполнено; вернуть имена можно тем же инструментом с обратной заменой");
  EXPECT_TRUE(fs::exists(at("t/report.txt")));

  // A swap is never planned: each target already exists.
  auto swap = batch_rename({{"path", at("t").string()}, {"template", "{n}"}, {"start", 0}, {"apply", true}});
  ASSERT_TRUE(swap);
  // The targets 0.txt, 1.txt and 2.txt are all free, so all three renames go through.
  EXPECT_EQ((*swap)["renamed_count"], 3);
  EXPECT_EQ(get(at("t/0.txt")), "a");
}

TEST_F(BatchRenameTest, SelectionLimitsAndErrors) {
  // 2001 files are one more than the limit allows.
  for (int i = 0; i < 2001; ++i) put(at("t/f" + std::to_string(i) + ".dat"), "");
  put(at("t/one.jpg"), "");
  auto over = batch_rename({{"path", at("t").string()}, {"template", "{n}"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "В папке больше 2000 файлов — сузьте выбор расширениями или подпапкой");
  // The limit applies to what the extension filter leaves, here one file.
  auto narrowed = batch_rename({{"path", at("t").string()}, {"template", "{n}"}, {"extensions", {"jpg"}}});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ((*narrowed)["planned_count"], 1);
  // An empty list selects nothing; it does not switch the filter off, or the limit would be
  // exceeded again.
  auto none = batch_rename({{"path", at("t").string()}, {"template", "{n}"}, {"extensions", Json::array()}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["planned_count"], 0);
  EXPECT_EQ((*none)["unchanged"], 0);
  auto nothing = batch_rename({{"path", at("t").string()}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Нужен find (что заменить в имени) или template (шаблон нового имени)");
  // A path to a file gets the same message as a folder that is not there.
  auto file = batch_rename({{"path", at("t/one.jpg").string()}, {"template", "x"}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Каталог не найден: " + at("t/one.jpg").string());
}

}  // namespace
}  // namespace nivora::tools::files::testing
