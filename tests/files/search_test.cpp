// search_files over real trees: the walking rules, glob patterns, every filter, content snippets and the caps.
#include <fcntl.h>
#include <sys/resource.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "tests/files/fixture.hpp"
#include "tools/file_search/extract_text.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/common.hpp"
#include "tools/files/deadline.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/glob.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

std::int64_t local_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class SearchTest : public FileToolsTest {
 protected:
  std::vector<std::string> found(const Json& extra) {
    Json args = extra;
    args["path"] = at("t").string();
    auto reply = search_files(args);
    EXPECT_TRUE(reply) << reply.error();
    std::vector<std::string> names;
    if (!reply) return names;
    for (const auto& m : (*reply)["matches"])
      names.push_back(std::string(m["path"]).substr(at("t").string().size() + 1));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(Glob, MatchesLikeTheSearchExpects) {
  struct Case {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"*.txt", "sub/deep/b.txt", true},
      {"*.PDF", "a.pdf", false},
      {"docs/*.txt", "docs/2024/a.txt", true},
      {"**/*.js", "a.js", true},
      {"**/node_modules/**/*.js", "x/node_modules/y/z.js", true},
      {"a?c", "abc", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"{a,b}.md", "b.md", true},
      {"{a,b}.md", "c.md", false},
      {"sub\\*.txt", "sub/x.txt", true},
      {"*.txt", "sub\\x.txt", true},
      {"отчёт*", "отчёт май.docx", true},
      {"[]]", "]", true},
  };
  for (const auto& c : cases) {
    auto glob = GlobMatcher::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
  EXPECT_FALSE(GlobMatcher::compile("[a"));
  EXPECT_FALSE(GlobMatcher::compile("{a,b"));
}

TEST(ReadExtensions, TrimsDotsAndCase) {
  const Json value = Json::array({" .PDF ", "..docx", "", 5, "Xlsx", "pdf"});
  EXPECT_EQ(read_extensions_arg(value), (std::vector<std::string>{"pdf", "docx", "xlsx", "pdf"}));
  EXPECT_EQ(file_extension("Отчёт.ДОКХ"), "докх");
  EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".env"), "");
  EXPECT_EQ(file_extension("notes."), "");
}

TEST_F(SearchTest, WalkingRulesLeaveHeavyFoldersOut) {
  put(at("t/a.js"), "x");
  put(at("t/node_modules/m.js"), "x");
  put(at("t/deep/node_modules/n.js"), "x");
  put(at("t/.GIT/HEAD.js"), "x");
  put(at("t/__pycache__/c.js"), "x");
  put(at("t/node_modules_old/k.js"), "x");
  put(at("t/Git/g.js"), "x");
  put(at("t/target"), "a file named like a heavy folder");
  fs::create_directory_symlink(at("t/deep"), at("t/venv"));
  auto reply = search_files({{"path", at("t").string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["skipped_dirs"], Json::array({".GIT", "__pycache__", "node_modules"}));
  EXPECT_EQ((*reply)["pattern"], "**/*");
  EXPECT_EQ(found({}), (std::vector<std::string>{"Git/g.js", "a.js", "node_modules_old/k.js", "target"}));
  auto inside = search_files({{"path", at("t").string()}, {"pattern", "**/node_modules/**/*.js"}});
  ASSERT_TRUE(inside);
  EXPECT_EQ((*inside)["count"], 2);
  // The starting folder is walked whatever its name.
  auto start = search_files({{"path", at("t/node_modules").string()}});
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["count"], 1);
}

TEST_F(SearchTest, FiltersByNameExtensionSizeAndDate) {
  put(at("t/Отчёт за май.docx"), "12");
  put(at("t/a.pdf"), "1234");
  put(at("t/sub/B.PDF"), "");
  put(at("t/sub/deep/c.txt"), "123456");
  set_mtime(at("t/a.pdf"), local_seconds(2026, 9, 5, 0, 0, 0));
  set_mtime(at("t/sub/deep/c.txt"), local_seconds(2026, 9, 5, 23, 59, 30));
  set_mtime(at("t/sub/B.PDF"), local_seconds(2026, 9, 6, 0, 0, 0));
  using V = std::vector<std::string>;
  EXPECT_EQ(found({{"pattern", "*.txt"}}), V{"sub/deep/c.txt"});
  EXPECT_EQ(found({{"pattern", "*.PDF"}}), V{"sub/B.PDF"});
  EXPECT_EQ(found({{"extensions", {"PDF"}}}), (V{"a.pdf", "sub/B.PDF"}));
  EXPECT_EQ(found({{"extensions", Json::array()}}), V{});
  EXPECT_EQ(found({{"extensions", {" .. "}}}), V{});
  EXPECT_EQ(found({{"name_contains", "ОТЧЁТ"}}), V{"Отчёт за май.docx"});
  EXPECT_EQ(found({{"name_contains", " отчёт"}}), V{});
  EXPECT_EQ(found({{"min_size", 0}, {"max_size", 0}}), V{"sub/B.PDF"});
  EXPECT_EQ(found({{"min_size", 4}}), (V{"a.pdf", "sub/deep/c.txt"}));
  EXPECT_EQ(found({{"min_size", 1024.0}, {"max_size", -1}}).size(), 4u);
  EXPECT_EQ(found({{"modified_after", "2026-09-05"}, {"modified_before", "05.09.2026"}}),
            (V{"a.pdf", "sub/deep/c.txt"}));
  auto bad_date = search_files({{"path", at("t").string()}, {"modified_after", "5 сентября"}});
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error(),
            "modified_after: Дата «5 сентября» не распознана: нужен формат 2026-09-05 или 05.09.2026");
  auto bad_glob = search_files({{"path", at("t").string()}, {"pattern", "[a"}});
  ASSERT_FALSE(bad_glob);
  EXPECT_TRUE(bad_glob.error().starts_with("Некорректная glob-маска: ")) << bad_glob.error();
  auto not_folder = search_files({{"path", at("t/a.pdf").string()}});
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "Каталог не найден: " + at("t/a.pdf").string());
}

TEST_F(SearchTest, ContentSearchDecodesAndMakesSnippets) {
  put(at("t/utf8.txt"), std::string(200, 'x') + "  ДОГОВОР\n\n№ 15" + std::string(200, 'y'));
  put(at("t/cp1251.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0");  // "Привет мир"
  put(at("t/utf16.log"), std::string("\xFF\xFE\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x04", 14));  // "Привет"
  put(at("t/program.exe"), "договор привет");
  put(at("t/big.txt"), std::string(5 * 1024 * 1024 + 1, 'a'));
  auto hello = search_files({{"path", at("t").string()}, {"contains", "  привет "}});
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["count"], 2);
  EXPECT_EQ((*hello)["searched_content"], true);
  for (const auto& m : (*hello)["matches"]) EXPECT_EQ(m["matched_by"], "content");

  auto contract = search_files({{"path", at("t").string()}, {"contains", "договор"}});
  ASSERT_TRUE(contract);
  ASSERT_EQ((*contract)["count"], 1);
  // The window runs 80 characters each side of the hit, white space collapsed.
  EXPECT_EQ((*contract)["matches"][0]["snippet"], std::string(78, 'x') + " ДОГОВОР № 15" + std::string(74, 'y'));
  auto big = search_files({{"path", at("t").string()}, {"contains", "aaa"}});
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["count"], 0);
}

// A text file's bytes are matched in place only when its lower case is one character for one; the whole file
// decides, however early the hit.
TEST_F(SearchTest, ContentSearchReadsTheWholeFileToChooseItsDecoding) {
  put(at("t/late_invalid.txt"), "ДОГОВОР" + std::string(10000, ' ') + "\xFF");  // windows-1251: no Cyrillic hit
  put(at("t/bom.txt"),
      "\xEF\xBB\xBF"
      "Договор");
  put(at("t/dotted.txt"), "Договор İzmir");  // İ lowers to two characters: the snippet comes from the lower case
  put(at("t/plain.txt"), "ещё ДОГОВОР");
  auto reply = search_files({{"path", at("t").string()}, {"contains", "ДОГОВОР"}});
  ASSERT_TRUE(reply) << reply.error();
  std::map<std::string, std::string> snippets;
  for (const auto& m : (*reply)["matches"]) snippets[m["name"]] = m["snippet"];
  EXPECT_EQ(snippets,
            (std::map<std::string, std::string>{
                {"bom.txt", "Договор"}, {"dotted.txt", "договор i\xCC\x87zmir"}, {"plain.txt", "ещё ДОГОВОР"}}));
}

// Each kind of entry the content filter meets, every one holding the word where it can: only the regular files
// inside the folder are searched, links are not followed (in or out of it), a FIFO is passed by without
// waiting for a writer, a file nobody may read holds no hit, and the size cap is taken inclusively.
TEST_F(SearchTest, ContentSearchOverEachKindOfFile) {
  const std::string word = "слово";
  put(at("t/regular.txt"), "одно слово");
  put(at("t/empty.txt"), "");
  put(at("outside/target.txt"), word);
  fs::create_symlink(at("t/regular.txt"), at("t/link_in.txt"));
  fs::create_symlink(at("outside/target.txt"), at("t/link_out.txt"));
  ASSERT_EQ(::mkfifo(at("t/pipe.txt").c_str(), 0600), 0);
  put(at("t/locked.txt"), word);
  fs::permissions(at("t/locked.txt"), fs::perms::none);
  put(at("t/at_cap.txt"), std::string(kPlainTextLimit - word.size(), ' ') + word);
  put(at("t/over_cap.txt"), std::string(kPlainTextLimit - word.size() + 1, ' ') + word);
  std::vector<std::string> expected = {"at_cap.txt", "regular.txt"};
  if (::geteuid() == 0) expected.insert(expected.begin() + 1, "locked.txt");  // root reads it all the same
  EXPECT_EQ(found({{"contains", word}}), expected);
}

// The word at the very end of files of sizes around the read's own buffer and a page: the one read taken for
// a small file must never leave its tail out.
TEST_F(SearchTest, ContentSearchReadsEachFileToItsLastByte) {
  std::vector<std::string> expected;
  for (const std::size_t size : {std::size_t{10}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                 std::size_t{65536}, std::size_t{1 << 20}}) {
    const std::string name = "f" + std::to_string(size) + ".txt";
    put(at("t/" + name), std::string(size - 10, 'x') + "Слово");  // the word is ten bytes
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found({{"contains", "слово"}}), expected);
}

// What the content filter does with a name the walk saw as a regular file and that changed before it was read.
TEST_F(SearchTest, OpeningAFileSeenAsRegularChecksWhatIsThereNow) {
  put(at("t/target.txt"), "text");
  fs::create_symlink(at("t/target.txt"), at("t/link.txt"));
  ASSERT_EQ(::mkfifo(at("t/pipe").c_str(), 0600), 0);
  fs::create_directories(at("t/folder"));
  struct Case {
    std::string name;
    bool follow;
    bool opens;
  };
  // By its path, and by its name in the walked folder's descriptor, as the content search opens it.
  const int folder = ::open(at("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const auto& c : std::vector<Case>{{"target.txt", false, true},
                                         {"link.txt", false, false},  // a link put in its place
                                         {"link.txt", true, true},
                                         {"pipe", false, false},  // must come back at once, not wait for a writer
                                         {"folder", false, false},
                                         {"gone.txt", false, false}}) {
    for (const bool in_folder : {false, true}) {
      auto file = in_folder ? base::open_file_at(folder, c.name.c_str(), c.follow)
                            : base::open_file_at(AT_FDCWD, at("t/" + c.name).c_str(), c.follow);
      EXPECT_EQ(file.has_value(), c.opens) << c.name << (in_folder ? " in the folder" : " by its path");
      if (!file) continue;
      EXPECT_EQ(file->size, 4U);
      auto bytes = base::read_opened_file(*file);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(*bytes, "text");
    }
  }
  ::close(folder);
}

// A tree of one file a folder, searched with few descriptors to spare: the folders held open for the reads must
// leave the reads theirs, or files go unread and their hits missing.
TEST_F(SearchTest, ContentSearchLeavesDescriptorsForTheReads) {
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(1000 + i) + "/f.txt";
    put(at("t/" + name), "слово " + std::to_string(i));
    expected.push_back(name);
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto names = found({{"contains", "СЛОВО"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(names, expected);
}

TEST_F(SearchTest, StopsAtTheMatchCap) {
  for (int i = 0; i < 5; ++i) put(at("t/f" + std::to_string(i) + ".txt"), "x");
  SearchOptions options;
  options.match_cap = 3;
  auto reply = search_files({{"path", at("t").string()}}, options);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["count"], 3);
  EXPECT_EQ((*reply)["truncated"], true);
  EXPECT_EQ((*reply)["stopped_by"], "limit");
  options.match_cap = 5;
  auto all = search_files({{"path", at("t").string()}}, options);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["stopped_by"], "limit");
  options.match_cap = 6;
  auto under = search_files({{"path", at("t").string()}}, options);
  ASSERT_TRUE(under);
  EXPECT_EQ((*under)["truncated"], false);
  EXPECT_FALSE(under->contains("stopped_by"));
}

// Many files are read by several threads at once; the reply must still be the walk's order, its cap taken at
// the same file, with every filter applied and documents among the plain texts.
TEST_F(SearchTest, ContentHitsComeInTheWalksOrderWhateverReadsThem) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<std::string> holding;  // the paths that hold the word and pass the size filter, in no order
  // More files than one batch of reads, so that hits of two batches meet under the cap.
  for (int i = 0; i < 1300; ++i) {
    const std::string name = "t/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 50 == 0 ? ".xml" : ".txt");
    const bool word = i % 3 == 0;
    const bool small = i % 11 == 0;  // left out by min_size
    put(at(name), std::string(small ? 10 : 300, 'x') + (word ? " Счёт-ФАКТУРА " : " нет ") + std::to_string(i));
    if (word && !small) holding.push_back(at(name).string());
  }
  put(at("t/d3/broken.docx"), "no zip: the reader fails, the search goes on");
  // The walk's own order: the same search without the content filter.
  SearchOptions all;
  all.match_cap = 100'000;
  auto listed = search_files({{"path", at("t").string()}, {"min_size", 100}}, all);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const auto& m : (*listed)["matches"]) {
    if (std::find(holding.begin(), holding.end(), m["path"].get<std::string>()) != holding.end())
      order.push_back(m["path"]);
  }
  ASSERT_EQ(order.size(), holding.size());

  for (const std::size_t cap :
       {std::size_t{1}, std::size_t{37}, std::size_t{400}, order.size(), std::size_t{100'000}}) {
    SearchOptions options;
    options.match_cap = cap;
    auto reply = search_files({{"path", at("t").string()}, {"contains", "счёт-фактура"}, {"min_size", 100}}, options);
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> paths;
    for (const auto& m : (*reply)["matches"]) {
      paths.push_back(m["path"]);
      EXPECT_EQ(m["matched_by"], "content");
      EXPECT_GE(m["size"].get<std::int64_t>(), 100);
      EXPECT_LE(std::abs(m["modified"].get<std::int64_t>() - now), 600);
      EXPECT_NE(std::string(m["snippet"]).find("Счёт-ФАКТУРА"), std::string::npos);
    }
    const std::size_t shown = std::min(cap, order.size());
    EXPECT_EQ(paths, std::vector<std::string>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown)))
        << cap;
    EXPECT_EQ((*reply)["truncated"], cap <= order.size()) << cap;
  }
}

TEST_F(SearchTest, WalkBudgetAndHandlerWait) {
  put(at("t/a.txt"), "x");
  SearchOptions options;
  options.walk_budget = std::chrono::milliseconds(0);
  auto timed = search_files({{"path", at("t").string()}}, options);
  ASSERT_TRUE(timed);
  EXPECT_EQ((*timed)["stopped_by"], "time");
  EXPECT_EQ((*timed)["count"], 0);

  // Readers that never answer: every reader slot is taken, so the handler answers with its time-out object.
  // The walk above hands its reply over before its thread lets go of its slot: wait for that first, or the
  // last blocker would find no slot and the search below would get one.
  while (live_reader_count() != 0) std::this_thread::yield();
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < kMaxLiveReaders; ++i) {
    (void)run_with_deadline(
        [&](const std::atomic<bool>&) -> ToolResult {
          std::unique_lock lock(mutex);
          cv.wait(lock, [&] { return release; });
          return Json();
        },
        std::chrono::steady_clock::now());
  }
  options.handler_wait = std::chrono::milliseconds(10);
  auto gave_up = search_files({{"path", "relative/as given"}}, options);
  auto listing =
      list_directory({{"path", 5}}, ListOptions{3000, std::chrono::seconds(10), std::chrono::milliseconds(10)});
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  while (live_reader_count() != 0) std::this_thread::yield();
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(*gave_up, Json::parse(R"({"path": "relative/as given", "matches": [], "count": 0, "stopped": "time",
    "note": "Каталог не ответил за отпущенное время — так ведут себя облачные папки (Google Drive, iCloud, Dropbox). Сузьте поиск подпапкой."})"));
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["path"], "");
  EXPECT_EQ((*listing)["truncated"], true);
  EXPECT_EQ((*listing)["entries"], Json::array());
}

}  // namespace
}  // namespace nivora::tools::files::testing
