// read_file, write_file and edit_file on real files: decoding, line windows, the size limit, backups and edits.
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tests/files/fixture.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

// Each row feeds raw bytes to decode_text and checks both the text and the reported label. A UTF-8
// byte order mark is cut from the text, bytes that are no valid UTF-8 are read as windows-1251,
// and empty input counts as UTF-8. UTF-16 of either byte order is decoded by its mark, yet its
// label is windows-1251 too, so the label alone cannot tell the two apart.
TEST(DecodeText, ChoosesEncodingByBytes) {
  struct Case {
    std::string bytes, text, encoding;
  } cases[] = {
      {"\xEF\xBB\xBFhello", "hello", "utf-8"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет", "windows-1251"},
      {std::string("\xFF\xFE\x1F\x04\x40\x04", 6), "Пр", "windows-1251"},
      {std::string("\xFE\xFF\x04\x1F\x04\x40", 6), "Пр", "windows-1251"},
      {std::string("\xFF\xFE\x41", 3), "\xEF\xBF\xBD", "windows-1251"},  // a cut-off UTF-16 unit
      {"", "", "utf-8"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_text(c.bytes);
    EXPECT_EQ(decoded.text, c.text) << c.bytes;
    EXPECT_EQ(decoded.encoding, c.encoding) << c.bytes;
  }
}

// The reference, lower_each_char, lowers one character with no context, so single characters can
// be compared with it directly. Whole strings need the fixed expectations further down, because
// there the result may depend on the neighbouring letters.
TEST(LowerText, QuickPathAgreesWithUnicodeLowerCase) {
  // U+07FF is the last code point that UTF-8 writes in two bytes, so this loop covers every one-
  // and two-byte character except NUL.
  for (char32_t c = 1; c < 0x800; ++c) {
    const std::u32string one(1, c);
    EXPECT_EQ(base::lower_text(base::utf8_encode(one)), base::utf8_encode(lower_each_char(one)))
        << static_cast<std::uint32_t>(c);
  }
  // The same capital sigma has two lower forms here: ΣΑΣ becomes σας, with ς only at the end of
  // the word. ß is already lower case and must pass unchanged.
  EXPECT_EQ(base::lower_text("ОТЧЁТ Straße ΣΑΣ"), "отчёт straße σας");
  // Beyond two-byte characters: every one of the Basic Multilingual Plane and some of the planes above.
  for (char32_t c = 0x800; c < 0x10000; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form to
    // compare.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::u32string one(1, c);
    ASSERT_EQ(base::lower_text(base::utf8_encode(one)), base::utf8_encode(lower_each_char(one)))
        << static_cast<std::uint32_t>(c);
  }
  // These are the Deseret letters, four bytes each in UTF-8: the capitals up to U+10427 lower by
  // adding 0x28, and the small letters after them stay as they are.
  for (char32_t c = 0x10400; c < 0x10450; ++c) {
    const std::u32string one(1, c);
    ASSERT_EQ(base::lower_text(base::utf8_encode(one)), base::utf8_encode(lower_each_char(one)))
        << static_cast<std::uint32_t>(c);
  }
  // Lowering may change the byte length, so a result cannot be written over its input: Ⱥ takes two
  // bytes but ⱥ three, and İ grows from two bytes to three. The last row puts @ [ ` { beside the
  // alphabet because they are the direct neighbours of A, Z, a and z in ASCII, where a range check
  // off by one would alter them.
  const std::pair<std::string, std::string> texts[] = {
      {"ДОГОВОР № 5 от 01.02 Ⓐ Ａ 𐐀 Ⱥ", "договор № 5 от 01.02 ⓐ ａ 𐐨 ⱥ"},
      {"İ", "i\xCC\x87"},                                                         // one character becomes two
      {"ΟΔΟΣ ΣΟΣ", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF\xCF\x82"},  // the final sigma
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // a broken byte
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{ 0123", "abcdefghijklmnopqrstuvwxyz@[`{ 0123"},
  };
  for (const auto& [text, lower] : texts) EXPECT_EQ(base::lower_text(text), lower) << text;
}

class ReadWriteTest : public FileToolsTest {};

// Without a usable offset or limit, read_file returns the content with its line ends untouched and
// no total_lines. With either one it switches to lines, strips their CR and joins them with a
// plain LF.
TEST_F(ReadWriteTest, ReadsWholeOrByLineWindows) {
  put(at("crlf.txt"), "a\r\nb\nc\r\n");
  const std::string path = at("crlf.txt").string();
  auto whole = read_file({{"path", path}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)["content"], "a\r\nb\nc\r\n");
  EXPECT_FALSE(whole->contains("total_lines"));
  // Three bytes for a with CRLF, two for b with LF and three for c with CRLF.
  EXPECT_EQ((*whole)["bytes"], 8);

  struct Case {
    Json offset, limit;
    std::string content;
    int start, returned;
  } cases[] = {
      {1, nullptr, "a\nb\nc", 1, 3}, {0, 1, "a", 1, 1},      {2, 0, "b", 2, 1},
      {10, nullptr, "", 10, 0},      {"5", 2, "a\nb", 1, 2},  // a textual offset counts as absent
      {2.5, 1, "a", 1, 1},
  };
  for (const auto& c : cases) {
    Json args = {{"path", path}};
    // A null in the table means that the argument is left out of the call, not that a JSON null is
    // sent.
    if (!c.offset.is_null()) args["offset"] = c.offset;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto reply = read_file(args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["content"], c.content) << args.dump();
    EXPECT_EQ((*reply)["start_line"], c.start) << args.dump();
    EXPECT_EQ((*reply)["lines_returned"], c.returned) << args.dump();
    EXPECT_EQ((*reply)["total_lines"], 3) << args.dump();
  }
  // With no limit beside it, the textual offset leaves no window at all, so the CRLF line ends
  // come back. In the table the same offset came with limit 2, which alone was enough to switch to
  // lines.
  auto ignored = read_file({{"path", path}, {"offset", "5"}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ((*ignored)["content"], "a\r\nb\nc\r\n");
}

// The limit is inclusive: 5,242,880 bytes are read and one byte more is refused.
TEST_F(ReadWriteTest, ReadLimitIsFiveMebibytes) {
  put(at("exact.log"), std::string(5 * 1024 * 1024, 'x'));
  put(at("over.log"), std::string(5 * 1024 * 1024 + 1, 'x'));
  EXPECT_TRUE(read_file({{"path", at("exact.log").string()}}));
  auto over = read_file({{"path", at("over.log").string()}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Файл больше лимита 5 МБ");
}

TEST_F(ReadWriteTest, ReadFailures) {
  auto missing = read_file({{"path", at("nope.txt").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Only the beginning is compared, so the wording after the system's reason is left open.
  auto folder = read_file({{"path", dir_.string()}});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Не удалось прочитать файл: Is a directory")) << folder.error();
  auto blank = read_file({{"path", "  "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Нужен строковый аргумент path, пришло: пустая строка");
}

// Relative paths are resolved against the working directory, missing parent folders are created,
// and the reply carries the absolute path.
TEST_F(ReadWriteTest, WriteCreatesFoldersAndBacksUpTheOldFile) {
  const auto saved = fs::current_path();
  fs::current_path(dir_);
  auto first = write_file({{"path", "x/y/new.txt"}, {"content", "one"}});
  auto second = write_file({{"path", "x/y/new.txt"}, {"content", "two"}});
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // since a failed ASSERT leaves the test at once and later tests would then run inside dir_.
  fs::current_path(saved);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, at("x/y/new.txt").string());
  EXPECT_FALSE(first->backup_id);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->backup_id);
  EXPECT_EQ(get(at("x/y/new.txt")), "two");
  // The old content is kept in the store under the id.
  bool found = false;
  // The copy is looked up by its content, so this check does not depend on how the store names its
  // files. The journal is left out because it is the store's record, not a copy.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "data")) {
    if (entry.is_regular_file() && entry.path().filename() != "journal.jsonl" && get(entry.path()) == "one")
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(ReadWriteTest, WriteRefusals) {
  auto empty = write_file({{"path", at("e.txt").string()}, {"content", "  "}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Нужен строковый аргумент content, пришло: пустая строка");
  EXPECT_FALSE(fs::exists(at("e.txt")));

  put(at("ro.txt"), "keep");
  // Every write bit is dropped, giving mode 0444. The refusal has to come before the file is
  // touched, which the last check confirms by its old content.
  fs::permissions(at("ro.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto ro = write_file({{"path", at("ro.txt").string()}, {"content", "new"}});
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().find("помечен «только для чтения»") != std::string::npos) << ro.error();
  EXPECT_EQ(get(at("ro.txt")), "keep");
}

// The extension is matched without regard to case, and the three-byte mark is added only where the
// content does not already begin with it. Other extensions get their content as given.
TEST_F(ReadWriteTest, PowerShellFilesGetOneByteOrderMark) {
  ASSERT_TRUE(write_file({{"path", at("a.PS1").string()}, {"content", "x"}}));
  ASSERT_TRUE(write_file({{"path", at("b.ps1").string()}, {"content", "\xEF\xBB\xBFy"}}));
  ASSERT_TRUE(write_file({{"path", at("c.txt").string()}, {"content", "z"}}));
  EXPECT_EQ(get(at("a.PS1")), "\xEF\xBB\xBFx");
  EXPECT_EQ(get(at("b.ps1")), "\xEF\xBB\xBFy");
  EXPECT_EQ(get(at("c.txt")), "z");
}

TEST_F(ReadWriteTest, EditAppliesFragmentsInOrder) {
  // The sign of replaced decides how a row is read: -1 means that after_or_error is the expected
  // error, otherwise it is the new file content and replaced is the total over all edits. The
  // chained row shows that each edit works on the result of the one before: one becomes two, then
  // three, which counts 2. An LF in old or new is adapted to a CRLF file, but a CRLF in old is not
  // adapted to an LF file.
  struct Case {
    std::string name, before;
    Json edits;
    std::string after_or_error;
    int replaced;
  } cases[] = {
      {"twice", "ab ab", Json::array({{{"old", "ab"}, {"new", "x"}}}),
       "Правка 1: фрагмент old встречается 2 раз — добавь соседние строки, чтобы он стал уникальным, или "
       "replace_all=true",
       -1},
      {"all", "ab ab", Json::array({{{"old", "ab"}, {"new", "x"}, {"replace_all", true}}}), "x x", 2},
      {"all as text", "ab ab", Json::array({{{"old", "ab"}, {"new", "x"}, {"replace_all", "true"}}}),
       "Правка 1: фрагмент old встречается 2 раз — добавь соседние строки, чтобы он стал уникальным, или "
       "replace_all=true",
       -1},
      {"chained", "one", Json::array({{{"old", "one"}, {"new", "two"}}, {{"old", "two"}, {"new", "three"}}}), "three",
       2},
      {"delete", "keep-drop", Json::array({{{"old", "-drop"}, {"new", ""}}}), "keep", 1},
      {"crlf adapted", "a\r\nb\r\nc", Json::array({{{"old", "a\nb"}, {"new", "x\ny"}}}), "x\r\ny\r\nc", 1},
      {"crlf new kept", "a\r\nb\r\nc", Json::array({{{"old", "a\nb"}, {"new", "x\r\ny"}}}), "x\r\ny\r\nc", 1},
      {"lf file", "a\nb", Json::array({{{"old", "a\r\nb"}, {"new", "x"}}}),
       "Правка 1: фрагмент old не найден — перечитай файл read_file и возьми текст дословно, с пробелами и отступами",
       -1},
      {"no new", "a", Json::array({{{"old", "a"}}}), "Правка 1: нет new", -1},
      {"empty old", "a", Json::array({{{"old", "a"}, {"new", "b"}}, {{"old", ""}, {"new", "b"}}}),
       "Правка 2: old пустой — новый файл пишет write_file", -1},
      {"no edits", "a", Json::array(), "edits — непустой список правок {old, new}", -1},
  };
  for (const auto& c : cases) {
    // Each row starts from freshly written content, so the edit of one row cannot leak into the
    // next.
    put(at("e.txt"), c.before);
    auto result = edit_file({{"path", at("e.txt").string()}, {"edits", c.edits}});
    if (c.replaced < 0) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.after_or_error) << c.name;
      // A refused call leaves the file whole even when earlier edits fitted: in the row with the
      // empty old, the first edit matches but nothing is written.
      EXPECT_EQ(get(at("e.txt")), c.before) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->replaced, static_cast<std::uint64_t>(c.replaced)) << c.name;
      EXPECT_EQ(get(at("e.txt")), c.after_or_error) << c.name;
      EXPECT_TRUE(result->backup_id) << c.name;
    }
  }
}

// With output given, the edited text goes there, its missing folder is created and the source
// stays as it was.
TEST_F(ReadWriteTest, EditToOutputLeavesSourceAndRefusesNonUtf8) {
  put(at("src.txt"), "hello");
  auto out = edit_file({{"path", at("src.txt").string()},
                        {"output", at("out/dst.txt").string()},
                        {"edits", Json::array({{{"old", "hello"}, {"new", "bye"}}})}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->path, at("out/dst.txt").string());
  EXPECT_EQ(get(at("src.txt")), "hello");
  EXPECT_EQ(get(at("out/dst.txt")), "bye");

  // 0xCF opens a two-byte UTF-8 sequence but 0xF0 cannot continue it. decode_text falls back to
  // windows-1251 for such bytes, while edit_file refuses them.
  put(at("cp1251.txt"), "\xCF\xF0\xE8");
  auto bad = edit_file({{"path", at("cp1251.txt").string()}, {"edits", Json::array({{{"old", "x"}, {"new", "y"}}})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Не прочитать " + at("cp1251.txt").string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace nivora::tools::files::testing
