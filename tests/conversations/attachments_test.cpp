// Attachments on real small files: descriptions, previews, pasted data, the demo script, phone files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "src/conversations/attachments.hpp"
#include "src/conversations/demo_script.hpp"
#include "src/conversations/phone_files.hpp"
#include "tests/conversations/temp_folder.hpp"

namespace nivora::conversations {
namespace {

using namespace std::chrono_literals;

// The smallest PNG: one transparent pixel.
const std::string kPng =
    base::base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=")
        .value();

class AttachmentsTest : public testing::TempFolder {};

TEST_F(AttachmentsTest, DescribesFilesFoldersAndMissingPaths) {
  // The upper-case extension shows that images are recognised without regard to case.
  write(root / "photo.JPEG", kPng);
  write(root / "notes.txt", "hello");
  // 9 bytes for the first line and 6 for the second, line feeds included, give the 15 expected
  // below.
  write(root / "report.pdf", "%PDF-1.4\n%%EOF\n");
  // A folder with an image extension: the extension alone must not make it an image. The missing
  // file with the same ending checks this too.
  fs::create_directories(root / "shots.png");
  struct Case {
    fs::path path;
    const char* name;
    const char* kind;
    std::optional<std::uint64_t> size;
    bool image;
  };
  // Only regular files carry a size. The root folder has no last path component, so its name falls
  // back to the whole path.
  for (const auto& c : {Case{root / "photo.JPEG", "photo.JPEG", "file", kPng.size(), true},
                        Case{root / "notes.txt", "notes.txt", "file", 5, false},
                        Case{root / "report.pdf", "report.pdf", "file", 15, false},
                        Case{root / "shots.png", "shots.png", "directory", std::nullopt, false},
                        Case{root / "gone.png", "gone.png", "missing", std::nullopt, false},
                        Case{"/", "/", "directory", std::nullopt, false}}) {
    const auto info = describe_file(c.path);
    EXPECT_EQ(info.path, c.path.string());
    EXPECT_EQ(info.name, c.name) << c.path;
    EXPECT_EQ(info.kind, c.kind) << c.path;
    EXPECT_EQ(info.size, c.size) << c.path;
    EXPECT_EQ(info.image, c.image) << c.path;
  }
  // An unknown size is written as null, so the key is present for every kind.
  EXPECT_EQ(attachment_json(describe_file(root / "gone.png")).dump(),
            R"({"path":")" + (root / "gone.png").string() +
                R"(","name":"gone.png","kind":"missing","size":null,"image":false})");
}

TEST_F(AttachmentsTest, PreviewsOnlySmallNonEmptyImages) {
  write(root / "photo.JPEG", kPng);
  write(root / "empty.png", "");
  write(root / "text.txt", "hello");
  // The type comes from the extension: PNG bytes in a file named JPEG are announced as image/jpeg.
  EXPECT_EQ(attachment_preview_data(root / "photo.JPEG"), "data:image/jpeg;base64," + base::base64_encode(kPng));
  EXPECT_FALSE(attachment_preview_data(root / "empty.png"));
  EXPECT_FALSE(attachment_preview_data(root / "text.txt"));
  EXPECT_FALSE(attachment_preview_data(root / "missing.png"));
  // The limit itself is still accepted and one byte more is not. A run of x is no image, so the
  // contents are not examined.
  write(root / "edge.png", std::string(kMaxPreviewBytes, 'x'));
  write(root / "big.png", std::string(kMaxPreviewBytes + 1, 'x'));
  EXPECT_TRUE(attachment_preview_data(root / "edge.png"));
  EXPECT_FALSE(attachment_preview_data(root / "big.png"));
}

TEST(Base64, StrictStandardAlphabet) {
  EXPECT_EQ(base::base64_decode("aGk=").value(), "hi");
  EXPECT_EQ(base::base64_encode("hi"), "aGk=");
  EXPECT_EQ(base::base64_decode("").value(), "");
  // In order: missing padding, a line break, leftover bits that are not zero, too much padding,
  // data after the padding, and a character of the URL alphabet. In the third, "l" is 37, or
  // 100101 in binary; its last two bits belong to no byte and must be 00, as they are in "k",
  // which is 36.
  for (const char* bad : {"aGk", "aG\nk=", "aGl=", "a===", "aGk=aGk=", "aG-k"})
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
}

TEST(PastedNames, KeepLettersDigitsAndASafeExtension) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;
  };
  // The extension is what follows the last dot, in lower case, cut to 8 characters, and it becomes
  // "bin" if it is missing or not Latin. A dot in front starts no extension, so ".png" yields the
  // stem "png". Folders are dropped, as are brackets and inner dots, which turns "a.tar" into
  // "atar". An empty stem gets a fixed word.
  for (const auto& c :
       {Case{"Снимок экрана (3).PNG", "Снимок экрана 3", "png"}, Case{".png", "png", "bin"},
        Case{"a.tar.gz", "atar", "gz"}, Case{"", "vstavka", "bin"}, Case{"../../etc/passwd", "passwd", "bin"},
        Case{"x.верхний", "x", "bin"}, Case{"file.ABCDEFGHIJK", "file", "abcdefgh"}}) {
    const auto [stem, extension] = pasted_name_parts(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
  // 60 letters are cut to 40, and the extension does not count towards that.
  EXPECT_EQ(pasted_name_parts(std::string(60, 'a') + ".txt").first, std::string(40, 'a'));
}

TEST_F(AttachmentsTest, SavesPastedDataAndPrunesOldFiles) {
  const fs::path folder = root / "attachments";
  write(folder / "old.bin", "o");
  write(folder / "edge.bin", "e");
  write(folder / "remote" / "phone.bin", "p");
  // One second past 30 days must go. The other file is five seconds short of the limit, which
  // leaves room for the time the test itself takes.
  set_age(folder / "old.bin", 30 * 24h + 1s);
  set_age(folder / "edge.bin", 30 * 24h - 5s);
  // Set after the file inside was written, because creating an entry renews the folder's own time.
  // Even at 40 days the subfolder must survive, since only files directly in the folder are
  // pruned.
  set_age(folder / "remote", 40 * 24h);
  // There is no separate call for the clean-up: saving a paste also removes the old files.
  auto saved = save_pasted_file(folder, "Снимок экрана (3).PNG", base::base64_encode(kPng));
  ASSERT_TRUE(saved) << saved.error();
  const std::string name = fs::path(saved->path).filename().string();
  EXPECT_TRUE(name.starts_with("Снимок экрана 3-")) << name;
  EXPECT_TRUE(name.ends_with(".png")) << name;
  // Date, time and the six-character suffix differ from run to run, so only the length is
  // compared. Both sides count bytes, with the same Cyrillic stem in each.
  EXPECT_EQ(name.size(), std::string("Снимок экрана 3-20240101-000000-abcdef.png").size());
  EXPECT_EQ(saved->kind, "file");
  EXPECT_TRUE(saved->image);
  EXPECT_EQ(read(saved->path), kPng);
  EXPECT_FALSE(fs::exists(folder / "old.bin"));
  EXPECT_TRUE(fs::exists(folder / "edge.bin"));
  EXPECT_TRUE(fs::exists(folder / "remote" / "phone.bin"));
}

TEST_F(AttachmentsTest, RefusesBadEmptyAndOversizedPastes) {
  const fs::path folder = root / "attachments";
  fs::create_directories(folder);
  EXPECT_TRUE(save_pasted_file(folder, "x", "aG\nk=").error().starts_with("Не удалось разобрать вставленные данные: "));
  EXPECT_EQ(save_pasted_file(folder, "x", "").error(), "Вставленный файл пуст");
  // The limit applies to the decoded data. The encoded text is a third longer, so measuring that
  // instead would refuse this paste.
  EXPECT_TRUE(save_pasted_file(folder, "x", base::base64_encode(std::string(kMaxPastedBytes, 'x'))));
  EXPECT_EQ(save_pasted_file(folder, "x", base::base64_encode(std::string(kMaxPastedBytes + 1, 'x'))).error(),
            "Вставленный файл больше 32 МБ. Прикрепите его как файл с диска");
  // Without a folder there is nowhere to save, and this is reported even though the data itself is
  // valid.
  EXPECT_EQ(save_pasted_file(std::nullopt, "x", "aGk=").error(), "Не удалось создать каталог для вставленных файлов");
}

TEST_F(AttachmentsTest, DemoScriptFromAFolderOrAJsonFile) {
  // No path at all is a success with an empty result, which callers can tell apart from a script
  // that failed to load.
  EXPECT_FALSE(read_demo_script(nullptr).value());
  write(root / "demo" / "00_TASK.txt", "  \n line one\nline two \nline three\n\n");
  // A folder gives a single entry holding the whole text. Only its outer ends are trimmed: the
  // space after "line two" stays.
  EXPECT_EQ(read_demo_script((root / "demo").c_str()).value(),
            std::vector<std::string>{"line one\nline two \nline three"});
  write(root / "bom" / "00_TASK.txt", "\xEF\xBB\xBFзадача");
  // The byte order mark is not whitespace to the trimming and remains part of the text.
  EXPECT_EQ(read_demo_script((root / "bom").c_str()).value()->at(0), "\xEF\xBB\xBFзадача");
  // These bytes are not valid UTF-8, so the file is reported as unreadable rather than passed on
  // garbled.
  write(root / "cp1251" / "00_TASK.txt", "\xE7\xE0\xE4\xE0\xF7\xE0");
  EXPECT_TRUE(read_demo_script((root / "cp1251").c_str()).error().starts_with("Не удалось прочитать "));
  fs::create_directories(root / "blank");
  write(root / "blank" / "00_TASK.txt", " \n ");
  EXPECT_EQ(read_demo_script((root / "blank").c_str()).error(), (root / "blank" / "00_TASK.txt").string() + " пустой");

  const fs::path script = root / "script.json";
  write(script, R"({"items": [" one ", "two", "   "], "title": "x"})");
  // Each item is trimmed, blank ones are dropped, and an unknown key such as "title" is ignored.
  EXPECT_EQ(read_demo_script(script.c_str()).value(), (std::vector<std::string>{"one", "two"}));
  // A list inside an outer array is accepted too, with the inner list taken as the items.
  write(script, R"([["a"]])");
  EXPECT_EQ(read_demo_script(script.c_str()).value(), std::vector<std::string>{"a"});
  write(script, R"({"items": [" ", ""]})");
  // Items that are all blank leave nothing to run, which is an error of its own and not a JSON
  // error.
  EXPECT_EQ(read_demo_script(script.c_str()).error(), "В " + script.string() + " пустой список items");
  // A wrong element type, a repeated key, text after the end and a missing list all count as bad
  // JSON, along with text that is no JSON. None of them may fall back to the items that could
  // still be read.
  for (const char* bad : {R"({"items": ["a", 5]})", R"({"items": ["a"], "items": ["b"]})", R"({"items": ["a"]} x)",
                          R"({"other": 1})", "not json"}) {
    write(script, bad);
    auto result = read_demo_script(script.c_str());
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().starts_with("Плохой JSON в " + script.string() + ": ")) << bad;
  }
  EXPECT_TRUE(read_demo_script((root / "none.json").c_str()).error().starts_with("Не удалось прочитать "));
}

TEST(PhoneFiles, MimeTypes) {
  EXPECT_EQ(mime_type_for_path("report.PDF"), "application/pdf");
  // Types outside the known table get the general binary type, even for a common image format.
  EXPECT_EQ(mime_type_for_path("photo.bmp"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("README"), "application/octet-stream");
  // A name that only starts with a dot has no extension, so this is not taken for JSON.
  EXPECT_EQ(mime_type_for_path(".json"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("a/b.docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST(PhoneFiles, StoredNamesAreSafeAndShort) {
  // Removes the part that differs on each call: 36 characters of id and one separator.
  auto stored = [](std::string_view name) { return remote_download_path(name).substr(37); };
  EXPECT_EQ(remote_download_path("a.txt").size(), 36u + 1 + 5);
  EXPECT_EQ(stored("../../up/x.txt"), "x.txt");
  // Backslashes separate folders as well, since a name may come from another system.
  EXPECT_EQ(stored("..\\..\\win\\y.txt"), "y.txt");
  // Seven characters that file names may not hold on some systems each become an underscore; the
  // tab further down is dropped without a replacement.
  EXPECT_EQ(stored("a<b>c:d\"e|f?g*.txt"), "a_b_c_d_e_f_g_.txt");
  // Nothing but dots leaves no usable name, so a fixed word is used.
  EXPECT_EQ(stored("...."), "файл");
  EXPECT_EQ(stored("tab\there.txt"), "tabhere.txt");
  const std::string long_name = std::string(196, 'n') + ".pdf";
  // 200 characters are cut to 120, and the cut is taken from the stem so that the extension
  // survives: 116 plus 4.
  EXPECT_EQ(stored(long_name), std::string(116, 'n') + ".pdf");
  // 120 Cyrillic letters are 240 bytes: the whole file name must stay within 255 bytes.
  const std::string cyrillic = [] {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "я";
    return text + ".pdf";
  }();
  const std::string name = remote_download_path(cyrillic);
  // The limit of 120 characters would not be enough here: 116 letters take 232 bytes, and with 4
  // for the extension and 37 for the prefix that makes 273. The stem has to be shortened by bytes
  // as well.
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".pdf"));
}

TEST_F(AttachmentsTest, RemoteFilesNeverReplaceAndUploadsAreRegularFiles) {
  const fs::path folder = root / "remote";
  auto saved = save_remote_file(folder, "x.bin", "data");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size, 4u);
  // An existing name is refused and the first contents stay, so the caller has to supply a name
  // that is still free.
  EXPECT_TRUE(save_remote_file(folder, "x.bin", "other").error().starts_with("Не удалось сохранить файл: "));
  EXPECT_EQ(read(folder / "x.bin"), "data");

  write(root / "edge.bin", std::string(kMaxUploadBytes, 'x'));
  write(root / "big.bin", std::string(kMaxUploadBytes + 1, 'x'));
  // The target on its own would be accepted, so the refusal shows that the link itself is examined
  // and not followed.
  fs::create_symlink(root / "edge.bin", root / "link.bin");
  // Opening a pipe for reading normally waits for a writer, so its type has to be known before
  // anything is read.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(check_upload_file(root / "edge.bin").value(), "edge.bin");
  EXPECT_EQ(check_upload_file(root / "big.bin").error(), "Файл больше 50 МБ");
  EXPECT_EQ(check_upload_file(root / "link.bin").error(), "Это не обычный файл");
  EXPECT_EQ(check_upload_file(root / "pipe").error(), "Это не обычный файл");
  EXPECT_EQ(check_upload_file(root).error(), "Это папка — сначала упакуйте её в ZIP");
  EXPECT_EQ(check_upload_file(root / "nothing").error(), "Файл не найден");
}

TEST(PhoneFiles, StorageUrls) {
  const std::string base = "http://127.0.0.1:8080";
  struct Case {
    const char* url;
    bool allowed;
  };
  // The storage host needs https, no port and no user name; a subdomain counts only when a dot
  // separates it, which rules out a longer word with the same ending. The other way in is the
  // server's own base address: scheme, host and port must agree and the path must lie under the
  // local remote folder.
  for (const auto& c :
       {Case{"https://storage.nivora.app/f/1", true}, Case{"https://eu.storage.nivora.app/f/1", true},
        Case{"http://storage.nivora.app/f/1", false}, Case{"https://storage.nivora.app:8443/f", false},
        Case{"https://user@storage.nivora.app/f", false}, Case{"https://evilstorage.nivora.app/f", false},
        Case{"http://127.0.0.1:8080/_local/remote/f", true}, Case{"http://127.0.0.1:8080/other/f", false},
        Case{"http://127.0.0.1:9090/_local/remote/f", false}, Case{"not a url", false}}) {
    EXPECT_EQ(is_storage_url(c.url, base), c.allowed) << c.url;
  }
  // Host names are compared without regard to case, and port 443 equals no port under https, so
  // both sides are the same origin.
  EXPECT_TRUE(is_storage_url("https://api.example.ru/_local/remote/x", "https://API.example.ru:443"));
}

}  // namespace
}  // namespace nivora::conversations
