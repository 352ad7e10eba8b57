// The line diff and the file-change preview: counts, hunk grouping, truncation, sides that are not text.
#include "tools/preview.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/tools/temp_data.hpp"
#include "tools/backup.hpp"
#include "tools/line_diff.hpp"

namespace nivora::tools {
namespace {

using Json = nlohmann::json;
using test::write_file;

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(LineDiff, CountsAndHunksForATableOfEdits) {
  struct Case {
    const char* what;
    std::string old_text, new_text;
    std::uint64_t added, removed;
    std::size_t hunks;
  };
  const std::string base = numbered(1, 30);
  auto replace_line = [&](std::string text, int n, const std::string& with) {
    const std::string line = "line " + std::to_string(n) + "\n";
    return text.replace(text.find(line), line.size(), with);
  };
  const Case cases[] = {
      {"identical", base, base, 0, 0, 0},
      {"created", "", "a\nb\n", 2, 0, 1},
      {"deleted", "a\nb\n", "", 0, 2, 1},
      {"one change", base, replace_line(base, 15, "x\n"), 1, 1, 1},
      {"6 apart share a hunk", base, replace_line(replace_line(base, 20, "y\n"), 13, "x\n"), 2, 2, 1},
      {"7 apart split", base, replace_line(replace_line(base, 21, "y\n"), 13, "x\n"), 2, 2, 2},
      {"line ends only", "a\nb\n", "a\r\nb\r\n", 2, 2, 1},
      {"final line end gained", "a\nb", "a\nb\n", 1, 1, 1},
      {"lone CR ends a line", "a\rb\r", "a\rc\r", 1, 1, 1},
  };
  for (const auto& c : cases) {
    const auto out = preview_diff(c.old_text, c.new_text);
    EXPECT_EQ(out["added"], c.added) << c.what;
    EXPECT_EQ(out["removed"], c.removed) << c.what;
    EXPECT_EQ(out["hunks"].size(), c.hunks) << c.what;
    EXPECT_EQ(out["truncated"], false) << c.what;
  }
}

TEST(LineDiff, OneChangeInTheMiddleGivesThreeContextLinesEachSide) {
  std::string changed = numbered(1, 30);
  changed.replace(changed.find("line 15\n"), 8, "fifteen\n");
  const auto out = preview_diff(numbered(1, 30), changed);
  const auto& hunk = out["hunks"][0];
  EXPECT_EQ(hunk["old_start"], 12);
  EXPECT_EQ(hunk["new_start"], 12);
  ASSERT_EQ(hunk["lines"].size(), 8u);  // 3 context, "-", "+", 3 context
  std::string kinds;
  for (const auto& l : hunk["lines"]) kinds += l["t"].get<std::string>();
  EXPECT_EQ(kinds, "   -+   ");
  EXPECT_EQ(hunk["lines"][3]["s"], "line 15");
  EXPECT_EQ(hunk["lines"][4]["s"], "fifteen");
}

TEST(LineDiff, NewFileStartsAtOneAndLineEndOnlyChangeShowsSameText) {
  const auto created = preview_diff("", "a\nb\n");
  // The old side has no lines at all, yet its start is 1, not the 0 a unified diff would give.
  EXPECT_EQ(created["hunks"][0]["old_start"], 1);
  EXPECT_EQ(created["hunks"][0]["new_start"], 1);
  const auto ends = preview_diff("a\n", "a\r\n");
  // Lines are shown without their ends, so the removed and the added line read the same although
  // they count as a change.
  EXPECT_EQ(ends["hunks"][0]["lines"][0]["s"], ends["hunks"][0]["lines"][1]["s"]);
}

TEST(LineDiff, TruncatesAt600LinesWithExactCounts) {
  // The two texts share no line, so the full script has 1000 edits: the cut at 600 limits the
  // lines shown, not the counts.
  const auto big = preview_diff(numbered(1, 500, "a"), numbered(1, 500, "b"));
  EXPECT_EQ(big["added"], 500);
  EXPECT_EQ(big["removed"], 500);
  EXPECT_EQ(big["truncated"], true);
  std::size_t lines = 0;
  for (const auto& h : big["hunks"]) lines += h["lines"].size();
  EXPECT_EQ(lines, 600u);
  // Exactly 600 lines is complete.
  const auto exact = preview_diff(numbered(1, 300, "a"), numbered(1, 300, "b"));
  EXPECT_EQ(exact["truncated"], false);
}

TEST(LineDiff, LongLinesAreCutAt400Characters) {
  std::string long_line, first_400;
  for (int i = 0; i < 450; ++i) long_line += "ж";
  for (int i = 0; i < 400; ++i) first_400 += "ж";
  // "ж" takes two bytes in UTF-8, so a limit counted in bytes would cut after 200 letters. The
  // ellipsis comes on top of the 400 characters.
  const auto out = preview_diff("", long_line + "\n");
  EXPECT_EQ(out["hunks"][0]["lines"][0]["s"], first_400 + "…");
}

TEST(LineDiff, ScriptIsShortestOnRandomisedEdits) {
  // The edit count of a shortest script is n + m - 2 * LCS; compare with a quadratic LCS.
  std::mt19937 rng(7);
  // The fixed seed repeats the same 200 pairs on every run. Lengths run from 0 to 29, and only
  // four different lines exist, so matches are frequent and many scripts compete.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> a_store, b_store;
    const int n = static_cast<int>(rng() % 30), m = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) a_store.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
    for (int i = 0; i < m; ++i) b_store.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
    // The views point into the strings of a_store and b_store, which must not change or grow from
    // here on.
    std::vector<std::string_view> a(a_store.begin(), a_store.end()), b(b_store.begin(), b_store.end());
    // lcs[i][j] is the longest common subsequence of a from i and b from j. The extra row and
    // column stay 0 for an empty rest, so filling runs from the end and lcs[0][0] holds the
    // answer.
    std::vector<std::vector<int>> lcs(static_cast<std::size_t>(n + 1),
                                      std::vector<int>(static_cast<std::size_t>(m + 1)));
    for (int i = n - 1; i >= 0; --i) {
      for (int j = m - 1; j >= 0; --j) {
        const auto ui = static_cast<std::size_t>(i), uj = static_cast<std::size_t>(j);
        lcs[ui][uj] = a[ui] == b[uj] ? lcs[ui + 1][uj + 1] + 1 : std::max(lcs[ui + 1][uj], lcs[ui][uj + 1]);
      }
    }
    const auto script = diff_lines(a, b);
    // i and j count the lines of each side the script has used up: an equal line advances both, an
    // edit only its own side.
    std::size_t edits = 0, i = 0, j = 0;
    for (const auto& e : script) {
      if (e.kind == EditKind::equal) {
        EXPECT_EQ(a[e.old_index], b[e.new_index]);
        ++i, ++j;
      } else {
        ++edits;
        e.kind == EditKind::remove ? ++i : ++j;
      }
    }
    EXPECT_EQ(i, static_cast<std::size_t>(n));
    EXPECT_EQ(j, static_cast<std::size_t>(m));
    // With both sides used up, this holds only if the script keeps as many equal lines as the LCS
    // has. Turning "a", "b" into "b" takes 2 + 1 - 2 * 1 = 1 edit.
    EXPECT_EQ(edits, static_cast<std::size_t>(n + m - 2 * lcs[0][0])) << round;
  }
}

class PreviewTest : public test::TempDataTest {};

TEST_F(PreviewTest, SidesAndKinds) {
  const auto file = work / "a.txt";
  write_file(file, "one\ntwo\n");
  // The backup has to be made before the next write: it keeps "one\ntwo\n" as the old side, while
  // the new side is whatever the path holds when the preview is asked for.
  auto id = insure_file(file, "write_file");
  ASSERT_TRUE(id.has_value() && id->has_value());
  write_file(file, "one\nthree\n");
  auto out = backup_preview({{"path", file.string()}, {"backup_id", **id}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)["added"], 1);
  EXPECT_EQ((*out)["removed"], 1);

  // Deleted after its backup: every line removed.
  std::filesystem::remove(file);
  // A file that is gone counts as an empty new side, so both lines of the backup are removed.
  out = backup_preview({{"path", file.string()}, {"backup_id", **id}});
  EXPECT_EQ((*out)["added"], 0);
  EXPECT_EQ((*out)["removed"], 2);
  EXPECT_EQ((*out)["hunks"][0]["new_start"], 1);

  EXPECT_EQ(*backup_preview({{"path", file.string()}}), Json::parse(R"({"kind":"missing"})"));
  // The id is looked up as given, its leading space included, which is why the message has two
  // spaces before it.
  EXPECT_EQ(backup_preview({{"path", file.string()}, {"backup_id", " " + **id}}).error(),
            "Резервная копия  " + **id + " не найдена");
  // Only spaces: no backup at all.
  EXPECT_EQ(*backup_preview({{"path", file.string()}, {"backup_id", "  "}}), Json::parse(R"({"kind":"missing"})"));
  EXPECT_EQ(*backup_preview({{"path", work.string()}}), Json::parse(R"({"kind":"directory"})"));
  EXPECT_EQ(backup_preview(Json::object()).error(), "Нужен строковый аргумент path, пришло: ничего");
}

TEST_F(PreviewTest, BinarySides) {
  const auto big = work / "big.txt";
  // The content is plain letters, so size alone makes this side binary. No backup_id is given,
  // hence the null old_bytes.
  write_file(big, std::string(3'000'000, 'a'));
  auto out = backup_preview({{"path", big.string()}});
  EXPECT_EQ(*out, Json::parse(R"({"kind":"binary","old_bytes":null,"new_bytes":3000000})"));
  const auto bom = work / "utf16.txt";
  write_file(bom, "plain");
  auto id = insure_file(bom, "write_file");
  // This overwrites the stored copy itself, to give the old side a UTF-16 byte order mark. The
  // literal is split because "\xfe" would take the following "a" as another hex digit, and the
  // length 4 is passed because the text contains a zero byte.
  write_file(store_root() / "files" / **id, std::string("\xff\xfe"
                                                        "a\0",
                                                        4));
  write_file(bom, "plain");
  out = backup_preview({{"path", bom.string()}, {"backup_id", **id}});
  // One binary side is enough: the current file is the 5 bytes of "plain", yet no line diff is
  // given.
  EXPECT_EQ(*out, Json::parse(R"({"kind":"binary","old_bytes":4,"new_bytes":5})"));
}

TEST_F(PreviewTest, DirectoryEntryWinsOverACurrentFile) {
  write_file(work / "d" / "x", "1");
  auto lock = lock_backup_store();
  const auto entry = insure_path(*find_backup_store(), work / "d", "delete_file", unix_now());
  lock.unlock();
  ASSERT_TRUE(entry.has_value());
  // A plain file now stands where the directory was, so only the backup entry still says
  // directory, and it decides the answer.
  write_file(work / "d", "now a file");
  EXPECT_EQ(*backup_preview({{"path", (work / "d").string()}, {"backup_id", entry->id}}),
            Json::parse(R"({"kind":"directory"})"));
}

}  // namespace
}  // namespace nivora::tools
