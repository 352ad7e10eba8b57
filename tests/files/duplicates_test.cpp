// find_duplicates by content and by name over real trees.
#include "tests/files/fixture.hpp"
#include "tools/files/file_tools.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

// Checks how find_duplicates groups the files of a tree by content or by name, and what its
// counters mean. Each test writes its own files, calls the function on their folder and reads the
// JSON reply. The caps on candidates and time go in through DuplicateOptions, so that small trees
// can reach them. Groups come with the most wasted bytes first, and the tests index them on that
// basis.
class DuplicatesTest : public FileToolsTest {};

TEST_F(DuplicatesTest, ContentGroupsOrderedByWastedBytes) {
  put(at("t/a.txt"), "hello");
  put(at("t/sub/b.txt"), "hello");
  put(at("t/c.txt"), "world");
  put(at("t/big1.bin"), std::string(3000, 'q'));
  put(at("t/big2.bin"), std::string(3000, 'q'));
  put(at("t/small1"), "xy");
  put(at("t/small2"), "xy");
  put(at("t/small3"), "xy");
  put(at("t/node_modules/d.txt"), "hello");
  put(at("t/empty1"), "");
  put(at("t/empty2"), "");
  auto reply = find_duplicates({{"path", at("t").string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["by"], "content");
  // Counted are a, sub/b, c, the two big and the three small files. The copy in node_modules and
  // the two empty files are left out.
  EXPECT_EQ((*reply)["scanned"], 8);
  EXPECT_EQ((*reply)["duplicate_groups"], 3);
  // Only the surplus copies count, one file of each group being the one to keep: 1 + 1 + 2 = 4.
  EXPECT_EQ((*reply)["duplicate_files"], 4);
  // Size times surplus copies for each group: 3000 * 1, 5 * 1 and 2 * 2.
  EXPECT_EQ((*reply)["wasted_bytes"], 3000 + 5 + 4);
  EXPECT_EQ((*reply)["truncated"], false);
  const auto& groups = (*reply)["groups"];
  EXPECT_EQ(groups[0]["size"], 3000);
  // The pair of 5 bytes wastes 5 and so precedes the three files of 2 bytes, which waste 4.
  EXPECT_EQ(groups[1]["size"], 5);
  EXPECT_EQ(groups[1]["count"], 2);
  EXPECT_EQ(groups[2]["count"], 3);
  EXPECT_TRUE(groups[1]["files"][0]["modified"].is_string());

  // A minimum of 0 admits the empty files as a fourth group, which adds nothing to the wasted
  // bytes.
  auto with_empty = find_duplicates({{"path", at("t").string()}, {"min_size", 0}});
  ASSERT_TRUE(with_empty);
  EXPECT_EQ((*with_empty)["duplicate_groups"], 4);
  EXPECT_EQ((*with_empty)["wasted_bytes"], 3000 + 5 + 4);

  // The files of 2 bytes are still among the seven, so 2.5 does not act as a minimum above 2.
  auto flat = find_duplicates({{"path", at("t").string()}, {"recursive", false}, {"min_size", 2.5}});
  ASSERT_TRUE(flat);
  EXPECT_EQ((*flat)["scanned"], 7);  // sub/b.txt is not looked at
}

TEST_F(DuplicatesTest, NameGroupsIgnoreCaseAndTakeTheLargestSize) {
  put(at("t/Отчёт.docx"), "12345");
  put(at("t/x/ОТЧЁТ.DOCX"), "123456789");
  put(at("t/other.docx"), "12345");
  auto reply = find_duplicates({{"path", at("t").string()}, {"by", "name"}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ((*reply)["duplicate_groups"], 1);
  EXPECT_EQ((*reply)["groups"][0]["size"], 9);
  // The contents differ, so the waste is an estimate: the largest size, 9, times one surplus file.
  EXPECT_EQ((*reply)["wasted_bytes"], 9);
  EXPECT_EQ((*reply)["by"], "name");
}

TEST_F(DuplicatesTest, ArgumentsAndCaps) {
  put(at("t/a"), "1");
  auto bad = find_duplicates({{"path", at("t").string()}, {"by", "Name"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "by — content (по содержимому) или name (по имени)");
  // A value that is not a string falls back to content, while an unknown string is an error.
  auto number = find_duplicates({{"path", at("t").string()}, {"by", 3}});
  ASSERT_TRUE(number);
  EXPECT_EQ((*number)["by"], "content");
  auto missing = find_duplicates({{"path", at("t/a").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Каталог не найден: " + at("t/a").string());

  for (int i = 0; i < 5; ++i) put(at("many/f" + std::to_string(i)), "same");
  DuplicateOptions options;
  options.max_candidates = 3;
  auto capped = find_duplicates({{"path", at("many").string()}}, options);
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["scanned"], 3);
  EXPECT_EQ((*capped)["truncated"], true);
  // A cap equal to the number of files leaves nothing out, so the reply is not marked as
  // truncated.
  options.max_candidates = 5;
  auto exact = find_duplicates({{"path", at("many").string()}}, options);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_EQ((*exact)["duplicate_files"], 4);
  // With no time at all the call still succeeds and only marks the result as incomplete.
  options.time_limit = std::chrono::milliseconds(0);
  auto late = find_duplicates({{"path", at("many").string()}}, options);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["truncated"], true);
}

TEST_F(DuplicatesTest, ListsAtMostTwoHundredGroups) {
  for (int i = 0; i < 201; ++i) {
    // Lengths from 1 to 201 make every pair a group of its own.
    const std::string content(static_cast<std::size_t>(i + 1), 'a');
    put(at("t/a" + std::to_string(i)), content);
    put(at("t/b" + std::to_string(i)), content);
  }
  auto reply = find_duplicates({{"path", at("t").string()}});
  ASSERT_TRUE(reply);
  // The counter keeps the full number of groups; only the list is cut.
  EXPECT_EQ((*reply)["duplicate_groups"], 201);
  EXPECT_EQ((*reply)["groups_listed"], 200);
  EXPECT_EQ((*reply)["groups"][0]["size"], 201);
}

}  // namespace
}  // namespace nivora::tools::files::testing
