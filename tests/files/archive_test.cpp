// create_archive and extract_archive against independent readers and hostile archives.
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>

#include "tests/files/fixture.hpp"
#include "tools/cancel.hpp"
#include "tools/files/file_tools.hpp"

namespace nivora::tools::files::testing {
namespace {

using Json = nlohmann::json;

// A hand-made ZIP for what Debian's zip cannot write: raw name bytes, Zstandard data, lying sizes, links.
struct RawEntry {
  enum class Method { stored, zstd };
  // With the defaults an entry is a stored regular file, rw-r--r--, whose header tells the truth
  // about its size.
  RawEntry(std::string entry_name, std::string data, Method how = Method::stored, std::uint32_t mode = 0100644,
           std::optional<std::uint64_t> declared = std::nullopt)
      : name(std::move(entry_name)), payload(std::move(data)), method(how), unix_mode(mode), declared_size(declared) {}
  std::string name;
  std::string payload;
  Method method;
  // Written to the upper half of the external attributes. A mode of 0120777 turns the entry into a
  // symbolic link, and its payload is then the link target.
  std::uint32_t unix_mode;
  // Replaces the uncompressed size in both headers and nothing else: the checksum and the
  // compressed size still describe the real payload, so the size is the one lie.
  std::optional<std::uint64_t> declared_size;
};

// Low byte first, as ZIP requires, whatever the byte order of the host. Bits above the sixteenth
// are dropped.
void put16(std::string& o, std::uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034b50 comes out as the bytes 50 4B 03 04.
void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// Local headers and data go straight to the output while the matching central directory grows in a
// second string, to be appended at the end. There is no ZIP64 support: sizes and offsets are cut
// to 32 bits, name lengths and the entry count to 16.
std::string build_zip(const std::vector<RawEntry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    std::string data = e.payload;
    std::uint16_t method = 0;
    if (e.method == RawEntry::Method::zstd) {
      // The buffer first gets the worst-case size, because Zstandard compresses into memory the
      // caller provides. The second resize trims it to the length really produced.
      data.resize(ZSTD_compressBound(e.payload.size()));
      data.resize(ZSTD_compress(data.data(), data.size(), e.payload.data(), e.payload.size(), 3));
      method = 93;
    }
    // The ZIP checksum covers the unpacked bytes, so it is taken from the payload and not from the
    // compressed data.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.payload.data()), static_cast<uInt>(e.payload.size())));
    const auto size = static_cast<std::uint32_t>(e.declared_size.value_or(e.payload.size()));
    // Must be read before the local header is appended, since the directory points at the first
    // byte of that header. It is 0 for the first entry.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 63);
    // No flag bits are set. In particular the UTF-8 name flag is off, so a reader has to work out
    // the encoding from the raw name bytes.
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += data;
    // The directory record repeats the method, checksum, sizes and name of the local header.
    // Change a field in both places, or readers that compare the two will reject the archive for
    // the wrong reason.
    put32(directory, 0x02014b50);
    // The 3 in the high byte names Unix as the host system. That is what lets a reader take the
    // upper half of the external attributes as a file mode; without it the link entries would not
    // be recognised as links.
    put16(directory, (3u << 8) | 63);
    put16(directory, 63);
    put16(directory, 0);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // For a link, 0120777 is 0xA1FF and the field becomes 0xA1FF0000.
    put32(directory, e.unix_mode << 16);
    put32(directory, offset);
    directory += e.name;
  }
  // The directory begins where the last entry ends, so this has to be taken before the directory
  // is appended.
  const auto start = static_cast<std::uint32_t>(out.size());
  out += directory;
  // The end record takes 22 bytes when its comment is empty. The entry count appears twice, once
  // for this disk and once for the whole archive, and the two agree because there is a single
  // disk.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, start);
  put16(out, 0);
  return out;
}

// Adds to the common fixture a short way to call extract_archive and two ways to look at a result:
// names inside an archive and names on disk.
class ArchiveTest : public FileToolsTest {
 protected:
  std::expected<Json, ToolError> extract(const fs::path& archive, const fs::path& destination,
                                         const ExtractOptions& options = {}) {
    return extract_archive({{"path", archive.string()}, {"destination", destination.string()}}, options);
  }
  // Names come back in archive order with duplicates kept, so a test can check both. The unzip
  // program reads them, not the code under test.
  std::vector<std::string> listing(const fs::path& archive) {
    std::vector<std::string> names;
    std::istringstream lines(run("unzip -Z1 " + quoted(archive)));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }
  // Folders are listed as well as files, and links appear as names without being followed. Sorting
  // is needed because directory iteration has no fixed order.
  static std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// One file is given before and after the folder that holds it, which shows how order, repeated
// paths, hidden folders, empty folders and links are treated.
TEST_F(ArchiveTest, PacksFilesAndFoldersReadableByOtherTools) {
  put(at("docs/a.txt"), "alpha");
  put(at("docs/sub/b.txt"), "beta");
  put(at("docs/node_modules/m.js"), "m");
  put(at("docs/.git/HEAD"), "h");
  fs::create_directories(at("docs/empty"));
  put(at("other/o.txt"), "o");
  // If the walk followed this link, docs/link/o.txt would show up as a seventh name.
  fs::create_directory_symlink(at("other"), at("docs/link"));
  auto made = create_archive({{"destination", at("out/pack.zip").string()},
                              {"paths", {at("docs/a.txt").string(), at("docs").string(), at("docs/a.txt").string()}}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, at("out/pack.zip").string());
  // Nothing stood at the destination before, so there was nothing to back up.
  EXPECT_FALSE(made->backup_id);
  auto names = listing(at("out/pack.zip"));
  // Two copies of a.txt plus four files under docs. The empty folder gets no entry.
  ASSERT_EQ(names.size(), 6u);
  // Entries follow the order of paths, and a file given directly is stored under its bare name.
  // The path named twice is packed twice, not merged.
  EXPECT_EQ(names.front(), "a.txt");
  EXPECT_EQ(names.back(), "a.txt");
  std::vector<std::string> middle(names.begin() + 1, names.end() - 1);
  // Sorted because the order in which a folder is walked is not part of the expectation.
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle,
            (std::vector<std::string>{"docs/.git/HEAD", "docs/a.txt", "docs/node_modules/m.js", "docs/sub/b.txt"}));
  EXPECT_NE(run("unzip -tq " + quoted(at("out/pack.zip"))).find("No errors"), std::string::npos);
  EXPECT_NE(run("7zz t " + quoted(at("out/pack.zip"))).find("Everything is Ok"), std::string::npos);
  EXPECT_EQ(run("unzip -p " + quoted(at("out/pack.zip")) + " docs/sub/b.txt"), "beta");
  // Every entry: deflate, rw-r--r--, stamped with the UTC time of the call.
  const std::string info = run("zipinfo -T " + quoted(at("out/pack.zip")));
  std::istringstream lines(info);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d.", &utc);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    // Skips the heading and summary lines. It would also skip an entry with other permissions, and
    // the count after the loop catches that.
    if (!line.starts_with("-rw-r--r--")) continue;
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    EXPECT_NE(line.find(day), std::string::npos) << line << " expected UTC day " << day;
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

// The archive is written into the very folder being packed. The first round creates it; in the
// second an earlier archive is already there and must be backed up but still not packed.
TEST_F(ArchiveTest, NeverPacksItsOwnDestination) {
  put(at("d/a.txt"), "a");
  for (int round = 0; round < 2; ++round) {
    auto made = create_archive({{"destination", at("d/self.zip").string()}, {"paths", {at("d").string()}}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->backup_id.has_value(), round == 1);
    EXPECT_EQ(listing(at("d/self.zip")), (std::vector<std::string>{"d/a.txt"}));
  }
}

TEST_F(ArchiveTest, CreateRefusalsAndEmptyArchive) {
  auto empty = create_archive({{"destination", at("e.zip").string()}, {"paths", Json::array()}});
  ASSERT_TRUE(empty) << empty.error();
  // The size of a bare end record: no entries and no directory, yet still a valid ZIP.
  EXPECT_EQ(fs::file_size(at("e.zip")), 22u);
  auto not_array = create_archive({{"destination", at("x.zip").string()}, {"paths", "a.txt"}});
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error(), "Нужен массив paths");
  EXPECT_FALSE(fs::exists(at("x.zip")));
  auto number = create_archive({{"destination", at("n.zip").string()}, {"paths", {5}}});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "paths должен содержать строки");
  // A failed pack leaves no archive, not one of the entries written so far.
  EXPECT_FALSE(fs::exists(at("n.zip")));
  // A failed pack over an existing archive puts the old archive back.
  put(at("old.zip"), "previous archive");
  // The destination already exists here, so the failure has to restore its content and not merely
  // remove a partial file.
  auto missing = create_archive({{"destination", at("old.zip").string()}, {"paths", {at("nope.txt").string()}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Источник не найден: " + at("nope.txt").string());
  EXPECT_EQ(get(at("old.zip")), "previous archive");
}

// Each bad name follows a good entry, which shows where extraction stops. Names that are merely
// odd are cleaned up instead: a leading slash and single dots are dropped, and three dots count as
// an ordinary name.
TEST_F(ArchiveTest, UnsafeEntryNamesStopTheExtraction) {
  struct Case {
    std::string name;
    bool refused;
    // Relative to the destination; left empty for refused names.
    std::string lands_at;
  } cases[] = {
      {"../evil.txt", true, ""},
      {"dir\\..\\x", true, ""},
      {"C:/x", true, ""},
      {"file.txt:stream", true, ""},
      {"/abs/name.txt", false, "abs/name.txt"},
      {"./a/./b", false, "a/b"},
      {"...", false, "..."},
  };
  for (const auto& c : cases) {
    // The loop variable is a reference into the array, so the subtraction gives the index, 0 to 6.
    // A folder per case keeps files of one case from satisfying the next.
    const fs::path dest = at("out-" + std::to_string(&c - cases));
    put(at("slip.zip"), build_zip({{"first.txt", "1"}, {c.name, "payload"}}));
    auto result = extract(at("slip.zip"), dest);
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, "Небезопасный путь в архиве: " + c.name);
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(get(dest / c.lands_at), "payload") << c.name;
    }
    // Holds for refused archives too: entries before the bad one are already written and stay.
    EXPECT_EQ(get(dest / "first.txt"), "1") << c.name;
  }
  // Looks above the destination on disk, so a correct error text cannot hide a file that was
  // written anyway.
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

// The entry names here are harmless in themselves; the danger is already in the destination. They
// cover a link as parent folder, a link as the file itself, and a missing folder below a link.
TEST_F(ArchiveTest, PlantedLinksInTheDestinationLeadNowhere) {
  fs::create_directories(at("outside"));
  put(at("outside/target.txt"), "untouched");
  fs::create_directories(at("dest"));
  fs::create_directory_symlink(at("outside"), at("dest/link"));
  fs::create_symlink(at("outside/target.txt"), at("dest/leaf.txt"));
  for (const std::string name : {"link/x.txt", "leaf.txt", "link/deeper/y.txt"}) {
    put(at("plant.zip"), build_zip({{name, "attack"}}));
    auto result = extract(at("plant.zip"), at("dest"));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text, "Небезопасный путь в архиве: " + name);
  }
  // The listing includes folders, so this also shows that link/deeper was not created on the far
  // side.
  EXPECT_EQ(tree(at("outside")), (std::vector<std::string>{"target.txt"}));
  EXPECT_EQ(get(at("outside/target.txt")), "untouched");
}

TEST_F(ArchiveTest, LinkEntriesAreNeverCreated) {
  put(at("src/real.txt"), "real");
  fs::create_symlink("/etc/passwd", at("src/passwd"));
  // The -y option stores the link itself; without it zip would pack the content of the target.
  run("cd " + quoted(at("src")) + " && zip -q -y " + quoted(at("links.zip")) + " real.txt passwd");
  // Checks the premise: if the link were not in the archive, its absence after extraction would
  // prove nothing.
  ASSERT_NE(run("unzip -Z1 " + quoted(at("links.zip"))).find("passwd"), std::string::npos);
  auto result = extract(at("links.zip"), at("dest"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["files_written"], 1);
  EXPECT_EQ(tree(at("dest")), (std::vector<std::string>{"real.txt"}));
  // The reply says what was left out and why.
  EXPECT_EQ((*result)["links_skipped"], Json::array({"passwd"}));
  EXPECT_EQ((*result)["links_skipped_total"], 1);
  EXPECT_EQ((*result)["note"],
            "Ссылки и файлы устройств из архива не распакованы (1, они в links_skipped): ссылка могла бы вывести "
            "запись за пределы папки назначения.");

  // The first entry is a link to /etc and the second goes through it. Had the link been created,
  // the write would reach /etc/hostname. As the link is skipped, s becomes an ordinary folder.
  put(at("raw-link.zip"), build_zip({{"s", "/etc", RawEntry::Method::stored, 0120777}, {"s/hostname", "x"}}));
  auto raw = extract(at("raw-link.zip"), at("dest2"));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_FALSE(fs::is_symlink(at("dest2/s")));
  EXPECT_EQ(get(at("dest2/s/hostname")), "x");
  EXPECT_EQ((*raw)["links_skipped"], Json::array({"s"}));

  // Without links the reply has none of it.
  put(at("plain.zip"), build_zip({{"a.txt", "a"}}));
  auto plain = extract(at("plain.zip"), at("dest3"));
  ASSERT_TRUE(plain) << plain.error();
  // The keys are absent, not present with an empty list.
  EXPECT_FALSE(plain->contains("links_skipped"));
  EXPECT_FALSE(plain->contains("note"));
}

// Without NIVORA_SOURCE_DIR the path is relative to the current folder, so the tests must then run
// from the source root.
fs::path real_archive(const std::string& name) {
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tests/files/fixtures" / name;
}

TEST_F(ArchiveTest, RefusalsSayWhyInRussian) {
  // libarchive's test files: 7z lists their entries as encrypted.
  struct Case {
    fs::path archive;
    std::string listed_as_encrypted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {real_archive("libarchive__cpio_test_test_option_passphrase.zip"), "file1",
       "Архив защищён паролем: запись «file1» без пароля не распаковать. Если пароль известен, человек может "
       "распаковать архив своим архиватором."},
      {real_archive("libarchive__libarchive_test_test_read_format_7zip_encryption_partially.7z"), "bar_encrypted.txt",
       "Не удалось распаковать 7z: запись «bar_encrypted.txt» защищена паролем — без пароля архив не распаковать"},
  };
  for (const auto& c : cases) {
    // Asks 7-Zip first whether the entry really is encrypted, so a replaced fixture fails here and
    // not with a puzzling error text below.
    const std::string listed = run("7zz l -slt " + quoted(c.archive));
    EXPECT_NE(listed.find("Path = " + c.listed_as_encrypted + "\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Encrypted = +"), std::string::npos) << listed;
    auto result = extract(c.archive, at("dest"));
    ASSERT_FALSE(result) << c.archive;
    EXPECT_EQ(result.error().text, c.error);
  }

  // A method libzip does not unpack (PPMd), which 7-Zip reads.
  put(at("src/text.txt"), std::string(20000, 'a') + "конец");
  run("cd " + quoted(at("src")) + " && 7zz a -tzip -mm=PPMd -bso0 -bsp0 " + quoted(at("ppmd.zip")) + " text.txt");
  // An independent reader accepts the archive, so the refusal that follows is about the method and
  // not about damage.
  ASSERT_NE(run("7zz t " + quoted(at("ppmd.zip"))).find("Everything is Ok"), std::string::npos);
  auto ppmd = extract(at("ppmd.zip"), at("ppmd"));
  ASSERT_FALSE(ppmd);
  EXPECT_EQ(ppmd.error().text,
            "Запись «text.txt» сжата методом, который здесь не поддерживается; её может распаковать архиватор 7-Zip.");

  put(at("text.zip"), "plain text, no archive");
  // The name says ZIP and the content does not; the answer must describe the content.
  auto not_zip = extract(at("text.zip"), at("nozip"));
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().text, "Это не ZIP-архив: в файле нет оглавления ZIP");
}

TEST_F(ArchiveTest, SevenZipWhoseHeaderIsGoneIsDamagedNotEmpty) {
  put(at("src/a.txt"), "hello");
  run("cd " + quoted(at("src")) + " && 7zz a -bso0 -bsp0 " + quoted(at("good.7z")) + " a.txt");
  std::string bytes = get(at("good.7z"));
  // A 7z start header takes 32 bytes. Anything longer means there is a header elsewhere in the
  // file that can be lost.
  ASSERT_GT(bytes.size(), 32u);
  // The start header keeps its offset of the header but says it has no size, with its checksum made again.
  for (int i = 20; i < 28; ++i) bytes[static_cast<std::size_t>(i)] = 0;
  // The checksum at bytes 8 to 11 covers the 20 bytes from 12 to 31. It is computed after the size
  // is zeroed; with the old value a reader would stop at the checksum and never reach the case
  // under test.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 20));
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(8 + i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  put(at("broken.7z"), bytes);
  EXPECT_NE(run("7zz t " + quoted(at("broken.7z")) + " 2>&1").find("Is not archive"), std::string::npos);
  auto broken = extract(at("broken.7z"), at("broken"));
  ASSERT_FALSE(broken) << broken->dump();
  EXPECT_EQ(broken.error().text,
            "Не удалось распаковать 7z: заголовок архива повреждён — оглавления записей в нём нет");
  // is_empty throws for a missing path, so this also requires that the destination folder was
  // created.
  EXPECT_TRUE(fs::is_empty(at("broken")));

  // An archive with nothing in it (7-Zip writes the start header alone) is still read as empty.
  run("cd " + quoted(at("src")) + " && 7zz a -bso0 -bsp0 " + quoted(at("empty.7z")) + " -x!*");
  // The size in this start header is zero as well, but here no bytes follow it. The broken archive
  // has more than 32 bytes, and the two must get different answers.
  ASSERT_EQ(get(at("empty.7z")).size(), 32u);
  auto empty = extract(at("empty.7z"), at("empty"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["files_written"], 0);
}

TEST_F(ArchiveTest, ReadsZstdBzip2AndDosNames) {
  put(at("src/bz.txt"), std::string(1000, 'b'));
  run("cd " + quoted(at("src")) + " && zip -q -Z bzip2 " + quoted(at("bz.zip")) + " bz.txt");
  auto bz = extract(at("bz.zip"), at("bz"));
  ASSERT_TRUE(bz) << bz.error();
  EXPECT_EQ(get(at("bz/bz.txt")), std::string(1000, 'b'));

  // A hex escape swallows every hex digit after it. These are followed by a backslash or a dot; a
  // name continuing with a letter from a to f would need the literal split in two.
  const std::string dos866 = "\x8E\xE2\xE7\xF1\xE2.txt";   // "Отчёт.txt" in cp866
  const std::string win1251 = "\xCE\xF2\xF7\xB8\xF2.csv";  // "Отчёт.csv" in windows-1251
  const std::string latin = "caf\xB0.txt";                 // not UTF-8, no Cyrillic either way: read as cp866
  put(at("names.zip"),
      build_zip(
          {{"z.txt", std::string(5000, 'z'), RawEntry::Method::zstd}, {dos866, "1"}, {win1251, "2"}, {latin, "3"}}));
  // Both Cyrillic encodings sit in one archive, so the choice has to be made per name and not once
  // for the file.
  auto names = extract(at("names.zip"), at("names"));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(get(at("names/z.txt")), std::string(5000, 'z'));
  EXPECT_EQ(get(at("names/Отчёт.txt")), "1");
  EXPECT_EQ(get(at("names/Отчёт.csv")), "2");
  EXPECT_EQ(get(at("names/caf░.txt")), "3");
}

TEST_F(ArchiveTest, LimitsStopBombs) {
  // Three entries against a limit of 2 are refused before anything is written, while a limit of 3
  // lets them through: the limit itself is allowed.
  put(at("three.zip"), build_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  ExtractOptions options;
  options.max_entries = 2;
  auto many = extract(at("three.zip"), at("many"), options);
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().text.find("больше 2 записей (в нём 3). "), std::string::npos) << many.error();
  EXPECT_TRUE(fs::is_empty(at("many")));
  options.max_entries = 3;
  EXPECT_TRUE(extract(at("three.zip"), at("exact"), options));

  ExtractOptions bytes;
  bytes.max_unpacked_bytes = 100;
  // One byte over the limit, and honestly declared, so the refusal comes before the first write.
  put(at("declared.zip"), build_zip({{"big", std::string(101, 'x')}}));
  auto declared = extract(at("declared.zip"), at("declared"), bytes);
  ASSERT_FALSE(declared);
  EXPECT_NE(declared.error().text.find("больше 100 байт."), std::string::npos) << declared.error();
  EXPECT_NE(declared.error().text.find(" Ничего не распаковано."), std::string::npos);
  EXPECT_TRUE(fs::is_empty(at("declared")));

  // A Zstandard entry that says it holds 1 byte and unpacks to a thousand.
  put(at("liar.zip"),
      build_zip({{"ok", "fine"}, {"liar", std::string(1000, 'x'), RawEntry::Method::zstd, 0100644, 1}}));
  // The declared sizes add up to 4 + 1 = 5 bytes and pass the limit of 100; the excess shows only
  // while unpacking. The finished file stays, the partial one is removed, and the message has to
  // say so.
  auto liar = extract(at("liar.zip"), at("liar"), bytes);
  ASSERT_FALSE(liar);
  EXPECT_NE(
      liar.error().text.find("Часть файлов уже распакована в " + at("liar").string() + " — недописанный файл удалён."),
      std::string::npos)
      << liar.error();
  EXPECT_EQ(tree(at("liar")), (std::vector<std::string>{"ok"}));

  ExtractOptions real;
  put(at("default.zip"), build_zip({{"x", "1"}}));
  EXPECT_TRUE(extract(at("default.zip"), at("default"), real));
}

TEST_F(ArchiveTest, OverwrittenFilesAreBackedUpAndListed) {
  put(at("two.zip"), build_zip({{"a.txt", "new a"}, {"sub/b.txt", "new b"}}));
  put(at("dest/a.txt"), "old a");
  auto result = extract(at("two.zip"), at("dest"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["destination"], at("dest").string());
  EXPECT_EQ((*result)["files_written"], 2);
  // Two files were written but one was replaced: sub/b.txt did not exist before.
  EXPECT_EQ((*result)["replaced_total"], 1);
  ASSERT_EQ((*result)["replaced"].size(), 1u);
  EXPECT_EQ((*result)["replaced"][0]["path"], at("dest/a.txt").string());
  EXPECT_TRUE((*result)["replaced"][0]["backup_id"].is_string());
  EXPECT_EQ(get(at("dest/a.txt")), "new a");

  put(at("dest/sub/b.txt"), "read-only b");
  // The file left by the first extraction is now read-only. The second one must refuse it, not
  // replace it after a backup.
  fs::permissions(at("dest/sub/b.txt"), fs::perms::owner_read);
  auto ro = extract(at("two.zip"), at("dest"));
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().text.find("только для чтения"), std::string::npos) << ro.error();
  EXPECT_EQ(get(at("dest/sub/b.txt")), "read-only b");
}

TEST_F(ArchiveTest, NothingIsWrittenIntoTheBackupStore) {
  put(at("w.zip"), build_zip({{"new.txt", "fine"}}));
  ASSERT_TRUE(extract(at("w.zip"), root_ / "data"));  // creates the store inside the destination
  ASSERT_TRUE(fs::is_directory(root_ / "data/nivora/app/data/backups"));
  // The name is relative and has no dots to climb with, so it passes the name rules. It is refused
  // for where it lands once joined to this destination.
  put(at("into-store.zip"), build_zip({{"nivora/app/data/backups/planted.txt", "x"}}));
  auto result = extract(at("into-store.zip"), root_ / "data");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("Это резервное хранилище НИВОРЫ")) << result.error();
  EXPECT_FALSE(fs::exists(root_ / "data/nivora/app/data/backups/planted.txt"));
}

TEST_F(ArchiveTest, SevenZipThroughStaging) {
  put(at("src/top.txt"), "top");
  put(at("src/dir/inner.txt"), "inner");
  fs::create_directories(at("src/empty"));
  fs::create_symlink("/etc/passwd", at("src/link"));
  // With -snl 7-Zip stores the link as a link, so the archive holds one for the extraction to
  // skip.
  run("cd " + quoted(at("src")) + " && 7zz a -snl -bso0 -bsp0 " + quoted(at("pack.7z")) + " top.txt dir empty link");
  ASSERT_NE(run("7zz l " + quoted(at("pack.7z"))).find("link"), std::string::npos);
  auto result = extract(at("pack.7z"), at("dest"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["files_written"], 2);
  // The empty folder is not recreated, and the link is missing from disk but named in the reply.
  EXPECT_EQ(tree(at("dest")), (std::vector<std::string>{"dir", "dir/inner.txt", "top.txt"}));
  EXPECT_EQ((*result)["links_skipped"], Json::array({"link"}));

  // A damaged archive leaves neither files nor the staging folder behind.
  std::string bytes = get(at("pack.7z"));
  // 7z keeps its list of entries at the end of the file, so cutting the archive in half loses it.
  bytes.resize(bytes.size() / 2);
  put(at("broken.7z"), bytes);
  auto broken = extract(at("broken.7z"), at("broken"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Не удалось распаковать 7z: ")) << broken.error();
  EXPECT_TRUE(fs::is_empty(at("broken")));

  ExtractOptions few;
  few.max_entries = 2;
  auto limited = extract(at("pack.7z"), at("limited"), few);
  ASSERT_FALSE(limited);
  // Unlike the ZIP message, this one gives no total: the sentence ends right after the limit.
  EXPECT_NE(limited.error().text.find("больше 2 записей. "), std::string::npos) << limited.error();
  EXPECT_TRUE(fs::is_empty(at("limited")));
}

TEST_F(ArchiveTest, FormatAndArgumentRefusals) {
  put(at("ARCHIVE.ZIP"), build_zip({{"x", "1"}}));
  // The extension is matched without regard to case.
  EXPECT_TRUE(extract(at("ARCHIVE.ZIP"), at("upper")));
  put(at("data.tar.gz"), "x");
  auto gz = extract(at("data.tar.gz"), at("gz"));
  ASSERT_FALSE(gz);
  EXPECT_EQ(gz.error().text,
            "Формат архива .gz не поддерживается: ZIP, 7z и RAR (через установленный WinRAR или 7-Zip)");
  put(at("zip"), "x");
  auto bare = extract(at("zip"), at("bare"));
  ASSERT_FALSE(bare);
  // A file named just zip has no extension, so the message shows a lone dot. The destination
  // folder is created even though the format is refused.
  EXPECT_EQ(bare.error().text,
            "Формат архива . не поддерживается: ZIP, 7z и RAR (через установленный WinRAR или 7-Zip)");
  EXPECT_TRUE(fs::is_directory(at("bare")));
  auto missing = extract(at("none.zip"), at("m"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Архив не найден: " + at("none.zip").string());
  EXPECT_EQ(missing.error().code, ToolCode::not_found);
}

// PATH belongs to the whole process, so it is saved before each test and put back after it, even
// when an assertion ends the test early.
class UnpackerTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    // The null check matters because a std::string cannot be built from a null pointer. The value
    // is copied, since setenv may invalidate what getenv returned.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ArchiveTest::TearDown();
  }
  // The interpreter is given by absolute path, so scripts start under any PATH. Commands in the
  // body that are not shell built-ins need absolute paths too.
  void script(const fs::path& path, const std::string& body) {
    put(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string saved_path_;
};

TEST_F(UnpackerTest, RarGoesToTheFirstUnpackerOnPath) {
  // The content is a ZIP under a .rar name: the extension sends it to an external unpacker, and no
  // tool that can write RAR is needed.
  put(at("a.rar"), build_zip({{"in/rar.txt", "from rar"}}));
  ::setenv("PATH", at("empty-bin").c_str(), 1);
  auto none = extract(at("a.rar"), at("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().text,
      "RAR-архив нечем распаковать: на компьютере нет WinRAR или 7-Zip. Установите бесплатный 7-Zip или попросите "
      "прислать архив в ZIP");
  EXPECT_EQ(none.error().code, ToolCode::needs_program);
  EXPECT_TRUE(fs::is_empty(at("none")));

  // 7-Zip reads the archive by its content; a relative PATH entry is never searched.
  fs::create_directories(at("bin"));
  fs::create_symlink("/usr/bin/7zz", at("bin/7z"));
  fs::create_directories(at("rel"));
  // A decoy: if the relative folder were searched, this script would be found first and its exit
  // code would fail the extraction.
  script(at("rel/7zz"), "exit 9");
  const auto saved = fs::current_path();
  // Makes rel resolve to the folder with the decoy; from elsewhere the entry would match nothing
  // and the check would be idle.
  fs::current_path(dir_);
  ::setenv("PATH", ("rel:" + at("bin").string()).c_str(), 1);
  auto done = extract(at("a.rar"), at("out"));
  // Restored before the assertion, because a failed ASSERT returns at once and would leave later
  // tests in the wrong folder.
  fs::current_path(saved);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["files_written"], 1);
  EXPECT_EQ(get(at("out/in/rar.txt")), "from rar");
  EXPECT_EQ(tree(at("out")), (std::vector<std::string>{"in", "in/rar.txt"}));
}

TEST_F(UnpackerTest, FailingSlowAndStoppedUnpackers) {
  put(at("a.rar"), "not really");
  fs::create_directories(at("bin"));
  // The script writes nothing to stderr, so the reason in the message has to come from stdout.
  script(at("bin/unrar"), "echo 'line on stdout'; exit 2");
  ::setenv("PATH", at("bin").c_str(), 1);
  auto failed = extract(at("a.rar"), at("failed"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Распаковщик завершился с ошибкой: line on stdout");
  EXPECT_TRUE(fs::is_empty(at("failed")));

  script(at("bin/unrar"),
         "echo started > " + at("started").string() + "; /bin/sleep 30; echo late > " + at("late").string());
  ExtractOptions quick;
  // Far below the script's 30 seconds, so the time limit ends the call and not the script.
  quick.unpacker_time_limit = std::chrono::milliseconds(300);
  auto slow = extract(at("a.rar"), at("slow"), quick);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text.find("остановлен"), std::string::npos) << slow.error();
  EXPECT_EQ(slow.error().code, ToolCode::timeout);
  EXPECT_TRUE(fs::is_empty(at("slow")));

  CancelState registry;
  auto token = cancel_register(registry, "call-1");
  // Cancelled before extraction begins, so the token is already set when it is first looked at.
  cancel_call(registry, "call-1");
  ExtractOptions stopped;
  // Passed by address, so the token must outlive the call.
  stopped.cancel = &token;
  auto cancelled = extract(at("a.rar"), at("stopped"), stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "Распаковка остановлена пользователем");
  // A stop by the user has its own code, distinct from the timeout above.
  EXPECT_EQ(cancelled.error().code, ToolCode::stopped);
  EXPECT_TRUE(fs::is_empty(at("stopped")));
  // This file would exist if either call had let the script run through its sleep.
  EXPECT_FALSE(fs::exists(at("late")));
}

}  // namespace
}  // namespace nivora::tools::files::testing
