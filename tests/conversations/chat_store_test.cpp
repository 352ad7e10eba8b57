// The chat store on real files: ids, the index, loading with its fallbacks, strays and the sweep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>

#include "base/files.hpp"
#include "src/conversations/chat_store.hpp"
#include "tests/conversations/temp_folder.hpp"

namespace nivora::conversations {
namespace {

using namespace std::chrono_literals;

class ChatStoreTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    chats = root / "chats";
    fs::create_directories(chats);
    store = std::make_unique<ChatStore>([this] { return std::optional<fs::path>(chats); });
  }
  std::vector<std::string> loaded() {
    auto result = store->load();
    EXPECT_TRUE(result) << result.error();
    return result && *result ? **result : std::vector<std::string>{};
  }

  fs::path chats;
  std::unique_ptr<ChatStore> store;
};

TEST(StoreIds, FollowTheRule) {
  for (const char* good : {"a", "indexes", "my-index_2", "A9"}) EXPECT_TRUE(is_valid_store_id(good)) << good;
  for (const char* bad : {"", "index", "INDEX", "Index", "a.b", "a b", "a/b", "a\\b", "чат"}) {
    EXPECT_FALSE(is_valid_store_id(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_store_id(std::string(80, 'x')));
  EXPECT_FALSE(is_valid_store_id(std::string(81, 'x')));
}

TEST_F(ChatStoreTest, WritesExactBytesAndRefusesBadIds) {
  ASSERT_TRUE(store->write_chat("a", "{\"id\":\"a\"}"));
  EXPECT_EQ(read(chats / "a.json"), "{\"id\":\"a\"}");
  EXPECT_FALSE(fs::exists(chats / "a.json.tmp"));
  auto bad = store->write_chat("../x", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Некорректный id задачи");
}

TEST_F(ChatStoreTest, IndexRefusesTheFirstBadIdAndWritesNothing) {
  write(chats / "index.json", R"(["old"])");
  auto result = store->write_index({"a", "b/c"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Некорректный id задачи: b/c");
  EXPECT_EQ(read(chats / "index.json"), R"(["old"])");
}

TEST_F(ChatStoreTest, LoadFollowsTheIndexAndTheNextIndexSetsStraysAside) {
  write(chats / "a.json", "A");
  write(chats / "c.json", "C");
  write(chats / "index.json", R"(["a"])");
  EXPECT_EQ(loaded(), std::vector<std::string>{"A"});
  write(chats / "c.json.tmp", "half");
  write(chats / "notes.txt", "keep");
  auto tidied = store->write_index({"a"});
  ASSERT_TRUE(tidied) << tidied.error();
  EXPECT_EQ(*tidied, 2u);  // c.json moved, c.json.tmp deleted
  EXPECT_EQ(read(chats / "index.json"), R"(["a"])");
  EXPECT_TRUE(fs::exists(chats / "removed" / "c.json"));
  EXPECT_FALSE(fs::exists(chats / "c.json.tmp"));
  EXPECT_TRUE(fs::exists(chats / "notes.txt"));
}

TEST_F(ChatStoreTest, EmptyIndexMovesEveryChatAsideAndReplacesAnOlderCopy) {
  write(chats / "a.json", "new");
  write(chats / "removed" / "a.json", "old");
  EXPECT_EQ(loaded(), std::vector<std::string>{"new"});
  auto tidied = store->write_index({});
  ASSERT_TRUE(tidied);
  EXPECT_EQ(*tidied, 1u);
  EXPECT_EQ(read(chats / "index.json"), "[]");
  EXPECT_EQ(read(chats / "removed" / "a.json"), "new");
}

// The index decides which chats exist once the page has loaded them, however long that took, and
// also when this process never loaded them (the page may have loaded them in an earlier run).
TEST_F(ChatStoreTest, TheIndexSetsStraysAsideAfterASlowLoadOrNoLoad) {
  struct Case {
    const char* name;
    bool load_first;
    std::vector<std::string> index;
    std::vector<std::string> moved;
  };
  const std::vector<Case> cases = {
      {"no load, index of a", false, {"a"}, {"b"}},
      {"no load, empty index", false, {}, {"a", "b"}},
      {"after a load, index of a", true, {"a"}, {"b"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(chats);
    fs::create_directories(chats);
    write(chats / "a.json", "A");
    write(chats / "b.json", "B");
    store = std::make_unique<ChatStore>([this] { return std::optional<fs::path>(chats); });
    if (c.load_first) {
      EXPECT_EQ(loaded().size(), 2u) << c.name;
    }
    auto tidied = store->write_index(c.index);
    ASSERT_TRUE(tidied) << c.name;
    EXPECT_EQ(*tidied, c.moved.size()) << c.name;
    for (const auto& id : c.moved) EXPECT_TRUE(fs::exists(chats / "removed" / (id + ".json"))) << c.name << " " << id;
    for (const auto& id : c.index) EXPECT_TRUE(fs::exists(chats / (id + ".json"))) << c.name << " " << id;
  }
}

TEST_F(ChatStoreTest, AFailedLoadKeepsEveryChatUntilALoadWorks) {
  write(chats / "a.json", "A");
  write(chats / "b.json", "B");
  // The first look at the folder (the load) finds something that cannot be listed.
  const fs::path unreadable = root / "not-a-folder";
  write(unreadable, "x");
  int looks = 0;
  store = std::make_unique<ChatStore>([&] { return std::optional<fs::path>(looks++ == 0 ? unreadable : chats); });
  EXPECT_FALSE(store->load());
  auto tidied = store->write_index({"a"});
  ASSERT_TRUE(tidied);
  EXPECT_EQ(*tidied, 0u);
  EXPECT_TRUE(fs::exists(chats / "b.json"));
  // A load that works (it follows the index written meanwhile) puts the index back in charge.
  EXPECT_EQ(loaded(), std::vector<std::string>{"A"});
  tidied = store->write_index({"a"});
  ASSERT_TRUE(tidied);
  EXPECT_EQ(*tidied, 1u);
  EXPECT_TRUE(fs::exists(chats / "removed" / "b.json"));
}

TEST_F(ChatStoreTest, ListingOrderIsNewestFirstThenById) {
  write(chats / "a.json", "A");
  write(chats / "b.json", "B");
  write(chats / "c.json", "C");
  set_age(chats / "a.json", 3600s);
  const auto same = fs::file_time_type::clock::now() - 60s;
  fs::last_write_time(chats / "b.json", same);
  fs::last_write_time(chats / "c.json", same);
  EXPECT_EQ(loaded(), (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(ChatStoreTest, IndexWithoutLoadableChatsFallsBackToListing) {
  write(chats / "index.json", R"(["x"])");
  write(chats / "a.json", "A");
  EXPECT_EQ(loaded(), std::vector<std::string>{"A"});
  write(chats / "index.json", R"({"not": "an array"})");
  EXPECT_EQ(loaded(), std::vector<std::string>{"A"});
}

// Any JSON array of strings is an index, however it is spaced or escaped; anything else is none, and the
// chats come in the listing's order (newest first).
TEST_F(ChatStoreTest, IndexIsAnyJsonArrayOfStrings) {
  write(chats / "a.json", "A");
  write(chats / "b.json", "B");
  write(chats / "c.json", "C");
  set_age(chats / "b.json", 60s);
  set_age(chats / "c.json", 120s);
  const std::vector<std::string> by_index = {"C", "A"};
  const std::vector<std::string> by_listing = {"A", "B", "C"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["c","a"])", by_index},
      {" [ \"c\" ,\n\t\"a\" ]\r\n", by_index},
      {R"(["\u0063","a"])", by_index},
      {R"(["c\"","a"])", {"A"}},
      {"\xEF\xBB\xBF[\"c\",\"a\"]", by_index},
      {R"(["c","a"],)", by_listing},
      {R"(["c","a")", by_listing},
      {R"(["c",1])", by_listing},
      {"[\"c\",\"a\x01\"]", by_listing},
      {R"(["c" "a"])", by_listing},
      {"[]", by_listing},
  };
  for (const auto& [index, expected] : cases) {
    write(chats / "index.json", index);
    EXPECT_EQ(loaded(), expected) << index;
  }
}

TEST_F(ChatStoreTest, TooLargeAndNonUtf8ChatsAreSetAside) {
  write(chats / "big.json", std::string(ChatStore::kMaxChatBytes + 1, ' '));
  write(chats / "edge.json", std::string(ChatStore::kMaxChatBytes, ' '));
  write(chats / "bad.json", "\xff\xfe");
  write(chats / "index.json", R"(["big","edge","bad"])");
  auto texts = loaded();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), ChatStore::kMaxChatBytes);
  EXPECT_TRUE(fs::exists(chats / "removed" / "big.json"));
  EXPECT_TRUE(fs::exists(chats / "removed" / "bad.json"));
}

TEST_F(ChatStoreTest, AFifoOrDeviceAmongTheChatsIsLeftUnread) {
  // Opening a FIFO for reading waits for a writer, and a device such as /dev/zero reads without end: a
  // load that read either would never finish. /dev/null stands for the devices here (it reads empty).
  write(chats / "a.json", "A");
  ASSERT_EQ(::mkfifo((chats / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", chats / "null.json");
  write(chats / "index.json", R"(["pipe","null","a"])");
  auto load = std::async(std::launch::async, [this] { return store->load(); });
  if (load.wait_for(10s) != std::future_status::ready) {
    // A writer that comes and goes lets a stuck read of the FIFO end, so the failure is reported.
    const int writer = ::open((chats / "pipe.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the load is reading a FIFO or a device";
  }
  auto result = load.get();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, std::vector<std::string>{"A"});
  // Left where they are, as any chat that could not be read.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(chats / "pipe.json")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chats / "null.json")));
}

TEST_F(ChatStoreTest, NothingLoadableAnswersNull) {
  write(chats / "index.json", R"(["gone"])");
  auto result = store->load();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(ChatStoreTest, SweepKeepsRemovedChatsForThirtyDays) {
  write(chats / "removed" / "old.json", "o");
  write(chats / "removed" / "young.json", "y");
  set_age(chats / "removed" / "old.json", 31 * 24h);
  set_age(chats / "removed" / "young.json", 29 * 24h);
  ASSERT_TRUE(store->write_index({}));
  EXPECT_FALSE(fs::exists(chats / "removed" / "old.json"));
  EXPECT_TRUE(fs::exists(chats / "removed" / "young.json"));
}

TEST(ChatHead, KeepsTheScalarMembersAndPassesTheMessagesUnread) {
  struct Case {
    const char* text;
    const char* head;  // nullptr: no head
  };
  const Case cases[] = {
      {R"({"id":"a","title":"Отчёт","messages":[{"content":"}]{[\"x"}],"updatedAt":"2026-12-17T09:00:00Z"})",
       R"({"id":"a","title":"Отчёт","updatedAt":"2026-12-17T09:00:00Z"})"},
      {" {\n \"id\" : \"b\" , \"n\": -1.5e3, \"ok\": true, \"none\": null, \"extra\": {\"a\": [1]} }\n",
       R"({"id":"b","n":-1500.0,"none":null,"ok":true})"},
      {R"({"ti\"tle":"a\\","id":"c"})", R"({"id":"c","ti\"tle":"a\\"})"},
      {"{}", "{}"},
      {"", nullptr},
      {"[1]", nullptr},
      {R"({"id":"a","messages":[)", nullptr},
      {R"({"id":"a" "b":1})", nullptr},
      {R"({"id":"a"} trailing)", nullptr},
      {R"({"id":tru})", nullptr},
  };
  for (const auto& entry : cases) {
    auto head = chat_head(entry.text);
    if (entry.head == nullptr) {
      EXPECT_FALSE(head) << entry.text;
    } else {
      ASSERT_TRUE(head) << entry.text;
      EXPECT_EQ(*head, nlohmann::json::parse(entry.head)) << entry.text;
    }
  }
}

TEST_F(ChatStoreTest, HeadsFollowTheLoadAndReadGivesTheWholeChats) {
  write(chats / "a.json", R"({"id":"a","title":"A","messages":[{"id":"m","content":"текст"}]})");
  write(chats / "b.json", "not json");
  write(chats / "c.json", R"({"id":"c","title":"C","messages":[]})");
  write(chats / "index.json", R"(["c","b","a"])");
  auto heads = store->heads();
  ASSERT_TRUE(heads) << heads.error();
  EXPECT_EQ(nlohmann::json::parse(*heads), nlohmann::json::parse(R"([{"id":"c","title":"C"},{"id":"a","title":"A"}])"));
  auto texts = store->read({"a", "gone", "../x", "c"});
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{read(chats / "a.json"), read(chats / "c.json")}));
  // The heads stand for a load: the next index sets the chats it does not list aside.
  ASSERT_TRUE(store->write_index({"a", "c"}));
  EXPECT_FALSE(fs::exists(chats / "b.json"));
  EXPECT_TRUE(fs::exists(chats / "removed" / "b.json"));
}

// The heads as reading every chat file gives them: each loaded chat's head, in the load's order.
std::vector<nlohmann::json> heads_by_reading(const fs::path& chats) {
  ChatStore fresh([chats] { return std::optional<fs::path>(chats); });
  auto texts = fresh.load();
  EXPECT_TRUE(texts) << texts.error();
  std::vector<nlohmann::json> heads;
  if (!texts || !*texts) return heads;
  for (const auto& text : **texts) {
    if (auto head = chat_head(text)) heads.push_back(std::move(*head));
  }
  return heads;
}

std::string chat_text(const std::string& id, const std::string& title, const std::string& content = "текст") {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","messages":[{"id":"m","content":")" + content + R"("}]})";
}

class ChatHeadsTest : public ChatStoreTest {
 protected:
  // What the store notes in the trace log goes to this test's folder, not the user's.
  void SetUp() override {
    ChatStoreTest::SetUp();
    const char* old = std::getenv("XDG_DATA_HOME");
    saved_data_home = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    if (saved_data_home) {
      ::setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ChatStoreTest::TearDown();
  }
  // A store like the app's that counts the chat files it reads.
  std::unique_ptr<ChatStore> counting_store() {
    ChatStore::Options options;
    options.read_file = [this](const fs::path& path) {
      ++reads;
      return base::read_whole_file(path);
    };
    return std::make_unique<ChatStore>([this] { return std::optional<fs::path>(chats); }, std::move(options));
  }
  std::vector<nlohmann::json> heads_of(ChatStore& from) {
    auto result = from.heads();
    EXPECT_TRUE(result) << result.error();
    if (!result) return {};
    auto list = nlohmann::json::parse(*result, nullptr, false);
    EXPECT_TRUE(list.is_array()) << *result;
    return list.is_array() ? list.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
  }

  // `count` chats "<prefix>0", "<prefix>1"… titled "T0", "T1"…, in that order in the index.
  std::vector<std::string> write_chats(const std::string& prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(prefix + std::to_string(i));
      write(chats / (ids.back() + ".json"), chat_text(ids.back(), "T" + std::to_string(i)));
    }
    write(chats / "index.json", nlohmann::json(ids).dump());
    return ids;
  }

  int reads = 0;
  std::optional<std::string> saved_data_home;
};

// However the files changed since the heads file was written, the heads equal those read from every
// chat file: in the store that wrote the heads file and in a new one (the next start).
TEST_F(ChatHeadsTest, EqualTheHeadsOfEveryChatFileAfterAnyChange) {
  const fs::path a = chats / "a.json";
  const fs::path b = chats / "b.json";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}},
      {"rewritten with the same size and another mtime",
       [&] {
         write(b, chat_text("b", "B2"));
         set_age(b, 10s);
       }},
      {"replaced behind the store's back, keeping size and mtime",
       [&] {
         const auto modified = fs::last_write_time(b);
         write(chats / "b.new", chat_text("b", "B3"));
         fs::last_write_time(chats / "b.new", modified);
         fs::rename(chats / "b.new", b);
       }},
      {"replaced by a longer chat", [&] { write(b, chat_text("b", "Новое имя", "другой текст")); }},
      {"removed", [&] { fs::remove(b); }},
      {"removed with every other chat of the index",
       [&] {
         for (const auto& path : {a, b, chats / "c.json"}) fs::remove(path);
       }},
      {"broken: not JSON", [&] { write(b, "not json"); }},
      {"broken: not UTF-8", [&] { write(b, "{\"id\":\"b\",\"title\":\"\xff\"}"); }},
      {"a folder in its place",
       [&] {
         fs::remove(b);
         fs::create_directories(b);
       }},
      {"heads file cut short",
       [&] {
         const std::string text = read(chats / "heads.cache");
         write(chats / "heads.cache", text.substr(0, text.size() - 7));
       }},
      {"heads file with a head that is no JSON",
       [&] { write(chats / "heads.cache", "nivora chat heads 2\nb\t1\t1\t1\t1\t{\"id\":\"b\",\"title\":\n"); }},
      {"heads file with a number that is no number",
       [&] { write(chats / "heads.cache", "nivora chat heads 2\nb\t1\tx\t1\t1\t{\"id\":\"b\"}\n"); }},
      {"heads file of the earlier kind", [&] { write(chats / "heads.cache", R"({"version":1,"chats":[]})"); }},
      {"heads file gone", [&] { fs::remove(chats / "heads.cache"); }},
      {"heads file with a chat that has no file",
       [&] {
         write(chats / "heads.cache", "nivora chat heads 2\nghost\t0\t0\t0\t0\t{\"id\":\"ghost\"}\n");
         write(chats / "index.json", R"(["ghost","a"])");
       }},
      {"index listing a missing chat", [&] { write(chats / "index.json", R"(["gone","c","a"])"); }},
      {"index gone: newest file first",
       [&] {
         fs::remove(chats / "index.json");
         set_age(a, 60s);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(chats);
    write(a, chat_text("a", "A1"));
    write(b, chat_text("b", "B1"));
    write(chats / "c.json", chat_text("c", "C1"));
    write(chats / "index.json", R"(["b","c","a"])");
    store = counting_store();
    const auto before = heads_of(*store);
    ASSERT_EQ(before.size(), 3u) << c.name;
    ASSERT_TRUE(fs::exists(chats / "heads.cache")) << c.name;
    c.change();
    const auto same_store = heads_of(*store);
    const auto next_start = heads_of(*counting_store());
    const auto expected = heads_by_reading(chats);
    EXPECT_EQ(same_store, expected) << c.name;
    EXPECT_EQ(next_start, expected) << c.name;
    EXPECT_EQ(heads_of(*counting_store()), expected) << c.name << ": the heads file written after the change";
  }
}

TEST_F(ChatHeadsTest, ReadOnlyTheChatFilesThatChanged) {
  for (const char* id : {"a", "b", "c"}) write(chats / (std::string(id) + ".json"), chat_text(id, "T"));
  store = counting_store();
  EXPECT_EQ(heads_of(*store).size(), 3u);
  EXPECT_EQ(reads, 3);
  reads = 0;
  EXPECT_EQ(heads_of(*store).size(), 3u);
  EXPECT_EQ(reads, 0) << "the same store";
  auto next = counting_store();
  EXPECT_EQ(heads_of(*next).size(), 3u);
  EXPECT_EQ(reads, 0) << "a new store on the heads file";

  // A chat written through the store updates its entry: no read for it either.
  ASSERT_TRUE(next->write_chat("b", chat_text("b", "Переименован")));
  ASSERT_TRUE(next->write_chat("d", chat_text("d", "Новая")));
  write(chats / "c.json", chat_text("c", "Изменён за спиной"));
  auto third = counting_store();
  const auto heads = heads_of(*third);
  EXPECT_EQ(reads, 1) << "only the chat changed behind the store's back";
  EXPECT_EQ(heads, heads_by_reading(chats));
  std::set<std::string> titles;
  for (const auto& head : heads) titles.insert(head.value("title", ""));
  EXPECT_EQ(titles, (std::set<std::string>{"T", "Переименован", "Новая", "Изменён за спиной"}));
}

// The heads follow the index whatever order the heads file holds the chats in; a new order costs no chat
// file read, in the same store or at the next start, and the order the store settles on holds for both.
TEST_F(ChatHeadsTest, FollowTheIndexWhenItsOrderChanges) {
  const auto ids = write_chats("c", 40);
  store = counting_store();
  ASSERT_EQ(heads_of(*store).size(), ids.size());
  auto ids_of = [](const std::vector<nlohmann::json>& heads) {
    std::vector<std::string> out;
    for (const auto& head : heads) out.push_back(head.value("id", ""));
    return out;
  };
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  std::vector<std::string> interleaved;  // every other chat from the back, then the rest from the front
  for (std::size_t i = ids.size(); i >= 2; i -= 2) interleaved.push_back(ids[i - 1]);
  for (std::size_t i = 0; i < ids.size(); i += 2) interleaved.push_back(ids[i]);
  std::vector<std::string> one_moved = ids;  // the usual change: a chat written to goes to the top
  std::rotate(one_moved.begin(), one_moved.begin() + 17, one_moved.begin() + 18);
  for (const auto& order : {reversed, interleaved, one_moved, ids}) {
    write(chats / "index.json", nlohmann::json(order).dump());
    reads = 0;
    EXPECT_EQ(ids_of(heads_of(*store)), order);
    EXPECT_EQ(ids_of(heads_of(*store)), order) << "asked again";
    EXPECT_EQ(ids_of(heads_of(*counting_store())), order) << "the next start";
    EXPECT_EQ(reads, 0);
  }
}

// A chat the page writes again and again leaves its earlier heads behind in the store's memory; every list
// and the next start still give each chat's latest head without reading it, and a chat forgotten (a text
// a load sets aside) and written again comes back.
TEST_F(ChatHeadsTest, KeepTheLatestHeadOfAChatWrittenManyTimes) {
  store = counting_store();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->write_chat(id, chat_text(id, "T")));
  write(chats / "index.json", R"(["c","b","a"])");
  const std::string long_title(3000, 'x');  // a hundred writes leave far more behind than the heads in use
  for (int n = 0; n < 100; ++n) {
    ASSERT_TRUE(store->write_chat("b", chat_text("b", "B" + std::to_string(n) + long_title)));
    if (n % 25 == 0) {
      EXPECT_EQ(heads_of(*store), heads_by_reading(chats)) << n;
    }
  }
  ASSERT_TRUE(store->write_chat("a", "{\"id\":\"a\",\"title\":\"\xff\"}"));  // not UTF-8: forgotten
  ASSERT_TRUE(store->write_chat("a", chat_text("a", "Снова")));
  reads = 0;
  const auto expected = heads_by_reading(chats);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[1].value("title", ""), "B99" + long_title);
  EXPECT_EQ(expected[2].value("title", ""), "Снова");
  EXPECT_EQ(heads_of(*store), expected);
  EXPECT_EQ(heads_of(*counting_store()), expected) << "the next start";
  EXPECT_EQ(reads, 0);
}

// The reply carries a head of the heads file as it is, so a start takes one only when it is a compact JSON
// object of scalars as the store writes it; anything else has the file built anew from the chat files. The
// strings are long enough that what matters falls both within and past their first eight bytes.
TEST_F(ChatHeadsTest, TakeOnlyHeadsThatAreJsonAsWritten) {
  write(chats / "a.json", chat_text("a", "A"));
  struct Case {
    std::string head;
    bool taken;
  };
  const std::string plain = "0123456789abcdef";
  const std::vector<Case> cases = {
      {R"({"id":"a","title":")" + plain + R"("})", true},
      {R"({"id":"a","title":"Задача про счёт и акт","n":-1.5e3,"pinned":true,"x":null})", true},
      {R"({"id":"a","title":")" + plain + R"(\"\\\/\b\f\n\r\t\u00e9\u041F"})", true},
      {"{\"id\":\"a\",\"title\":\"" + plain + "\x7f\"}", true},
      {"{}", true},
      {"{\"id\":\"a\",\"title\":\"" + plain + "\ttab\"}", false},
      {"{\"id\":\"a\",\"title\":\"" + plain + "\x1f\"}", false},
      {"{\"id\":\"a\",\"title\":\"ab\x01" + plain + "\"}", false},
      {R"({"id":"a","title":")" + plain + R"(\x"})", false},
      {R"({"id":"a","title":")" + plain + R"(\u00g9"})", false},
      {R"({"id":"a","title":")" + plain + R"(\u00e"})", false},
      {R"({"id":"a","title":")" + plain + R"(})", false},
      {R"({"id":"a","title":")" + plain + R"(\"})", false},
      {R"({"id":"a","title":")" + plain + R"("} )", false},
      {R"({"id":"a","list":[1]})", false},
      {R"({"id":"a","n":01})", false},
  };
  for (const auto& c : cases) {
    fs::remove(chats / "heads.cache");
    ASSERT_EQ(heads_of(*counting_store()).size(), 1u);
    const std::string line = read(chats / "heads.cache");
    std::size_t head_at = 0;
    for (int tabs = 0; tabs < 5; ++tabs) head_at = line.find('\t', head_at) + 1;
    write(chats / "heads.cache", line.substr(0, head_at) + c.head + "\n");
    reads = 0;
    auto reply = counting_store()->heads();
    ASSERT_TRUE(reply) << reply.error();
    if (c.taken) {
      EXPECT_EQ(*reply, "[" + c.head + "]") << c.head;
      EXPECT_EQ(reads, 0) << c.head;
    } else {
      EXPECT_EQ(*reply, "[" + head_text(read(chats / "a.json")) + "]") << c.head;
      EXPECT_EQ(reads, 1) << c.head;
    }
  }
}

// With many chats the files are looked up on a few threads before the chats are gone through; the heads
// still follow what changed behind the store's back, and only the changed chats are read.
TEST_F(ChatHeadsTest, FollowChangesAmongManyChats) {
  const auto ids = write_chats("chat-", 1200);
  store = counting_store();
  ASSERT_EQ(heads_of(*store).size(), ids.size());
  write(chats / "chat-5.json", chat_text("chat-5", "Изменён"));
  write(chats / "chat-700.json", chat_text("chat-700", "T701"));  // the same size
  set_age(chats / "chat-700.json", 10s);
  fs::remove(chats / "chat-1199.json");
  fs::remove(chats / "chat-300.json");
  fs::create_directories(chats / "chat-300.json");
  reads = 0;
  const auto heads = heads_of(*store);
  EXPECT_EQ(reads, 3) << "the two changed chats, and the folder found in a chat's place";
  EXPECT_EQ(heads.size(), ids.size() - 2);
  EXPECT_EQ(heads, heads_by_reading(chats));
  reads = 0;
  EXPECT_EQ(heads_of(*counting_store()), heads) << "the next start";
  EXPECT_EQ(reads, 0);
}

// A failed write of the heads file costs nothing but reads: the reply stands.
TEST_F(ChatHeadsTest, AHeadsFileThatCannotBeWrittenIsNoError) {
  write(chats / "a.json", chat_text("a", "A"));
  fs::create_directories(chats / "heads.cache" / "blocked");  // a folder where the file would go
  store = counting_store();
  EXPECT_EQ(heads_of(*store), heads_by_reading(chats));
  reads = 0;
  EXPECT_EQ(heads_of(*counting_store()), heads_by_reading(chats));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(fs::is_directory(chats / "heads.cache" / "blocked"));
  EXPECT_FALSE(fs::exists(chats / "heads.cache.tmp"));
}

// The heads file is no chat: the index write leaves it, and it never names a chat.
TEST_F(ChatHeadsTest, TheHeadsFileStaysBesideTheChats) {
  write(chats / "a.json", chat_text("a", "A"));
  store = counting_store();
  EXPECT_EQ(heads_of(*store).size(), 1u);
  auto tidied = store->write_index({"a"});
  ASSERT_TRUE(tidied) << tidied.error();
  EXPECT_EQ(*tidied, 0u);
  EXPECT_TRUE(fs::exists(chats / "heads.cache"));
  EXPECT_EQ(loaded(), std::vector<std::string>{read(chats / "a.json")});
}

TEST_F(ChatStoreTest, NoDataFolderIsReported) {
  ChatStore without([] { return std::optional<fs::path>(); });
  EXPECT_EQ(without.write_chat("a", "x").error(), "Не удалось определить каталог приложения");
  EXPECT_EQ(without.load().error(), "Не удалось определить каталог приложения");
  EXPECT_EQ(without.heads().error(), "Не удалось определить каталог приложения");
}

}  // namespace
}  // namespace nivora::conversations
