// convert_document and convert_file with Debian's real converters; every output is checked by a reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "src/convert/convert_document.hpp"
#include "src/convert/convert_file.hpp"
#include "src/convert/runs.hpp"
#include "src/office_bridge/bridge.hpp"
#include "tools/cancel.hpp"
#include "tools/system/external_program.hpp"
#include "tools/system/program_locator.hpp"

namespace nivora::convert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a helper program for at most 120 seconds and returns what it printed. Problems are recorded
// as test failures and the test goes on: a program that could not be run gives an empty string,
// while a non-zero exit code still returns the output.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto ran = tools::system::run_external_program(program, args, 120s, nullptr, [] { return true; });
  EXPECT_TRUE(ran) << program << ": " << (ran ? "" : ran.error());
  if (!ran) return {};
  EXPECT_EQ(ran->exit_code, 0) << program << ": " << ran->stderr_text;
  return ran->stdout_text;
}

// Directory order is unspecified, so the names are sorted; tests can then compare a whole folder
// and notice a leftover work file as well as a missing result.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls for up to 400 * 5 ms = 2 s, since a killed process does not vanish at once. It counts as
// gone when its stat file gives no text, or when the state after the command name in parentheses
// is Z: a zombie is dead and merely waits for its parent to collect it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty() || text.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The suite shares one root_, and each test works in a subfolder named after itself, so
// names_in(dir) shows that test's files alone. Helpers make the inputs with external programs and
// read the outputs back with programs other than the code under test.
class Converters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/nivora-converters-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The data folder set through XDG_DATA_HOME lies inside root_, so the bridge is stopped before
    // that tree is deleted.
    office_bridge::com_bridge_shutdown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = root_ / info->name();
    fs::create_directories(dir);
  }

  // ffmpeg generates both the test picture and the tone, so no sample files are needed. The
  // default of 2 seconds at 10 frames a second gives about 20 frames, with one video and one audio
  // stream.
  fs::path video(const std::string& name, double seconds = 2) {
    const fs::path path = dir / name;
    run("ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=duration=" + std::to_string(seconds) + ":size=320x240:rate=10", "-f", "lavfi", "-i",
         "sine=duration=" + std::to_string(seconds), "-c:v", "libx264", "-c:a", "aac", "-shortest", path.string()});
    return path;
  }
  // Writes a single generated frame; ffmpeg picks the picture format from the extension of name,
  // and size is given as "640x480".
  fs::path picture(const std::string& name, const std::string& size) {
    const fs::path path = dir / name;
    run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=" + size, "-frames:v", "1",
                   path.string()});
    return path;
  }
  // The name may include a subfolder, as in "Photos/a.txt", but that folder must already exist,
  // because ofstream does not create it.
  fs::path text_file(const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Asking for the codec name and type alone keeps lengths and bit rates out of the JSON, so a
  // test can compare the whole stream list.
  static Json probe(const fs::path& file) {
    return Json::parse(
        run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "json", file.string()}));
  }
  static std::string pdf_text(const fs::path& file) { return run("pdftotext", {file.string(), "-"}); }
  // pdfinfo prints a line such as "Pages:   2". Adding 6 steps over "Pages:", stoi skips the
  // spaces and stops at the line's end, and converting back to text gives "2". Without such a line
  // the result is empty and matches no expected count.
  static std::string pdf_pages(const fs::path& file) {
    const std::string info = run("pdfinfo", {file.string()});
    const auto at = info.find("Pages:");
    return at == std::string::npos ? "" : std::to_string(std::stoi(info.substr(at + 6)));
  }

  // The null argument is the cancel token: these conversions cannot be stopped from outside. The
  // test that stops one calls convert_file itself.
  static std::expected<ConvertFileReply, std::string> convert(const Json& args) { return convert_file(args, nullptr); }

  static inline fs::path root_;
  fs::path dir;
};

TEST_F(Converters, OfficeDocumentsThroughTheBridgeAndThroughALibreOfficeRunOfTheirOwn) {
  const fs::path docx = dir / "Отчёт.docx";
  run("/usr/bin/python3", {"-c",
                           "import docx, sys\nd = docx.Document()\nd.add_paragraph('Квартальный отчёт готов')\n"
                           "d.save(sys.argv[1])\n",
                           docx.string()});
  // The format is given with a dot and in capitals on purpose; it must mean the same as "pdf"
  // below.
  auto pdf = convert_document(Json{{"path", docx.string()}, {"format", ".PDF"}}, real_document_engines(), nullptr);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(pdf->output, dir / "Отчёт.pdf");
  EXPECT_EQ(pdf->result["engine"], "office:word");
  // Nothing stood at the output path yet, so there was nothing to back up.
  EXPECT_FALSE(pdf->backup_id);
  EXPECT_NE(pdf_text(pdf->output).find("Квартальный отчёт готов"), std::string::npos);

  // Converting again over the output backs the old one up first; LibreOffice run directly this time.
  DocumentEngines own_run = real_document_engines();
  // Answering for "libreoffice" alone makes the other office programs look absent, which leads the
  // conversion to its own soffice run. The engine name checked below proves that this path was
  // taken.
  own_run.find_office = [](std::string_view key) -> std::optional<fs::path> {
    if (key == "libreoffice") return tools::system::locate_program_binary("soffice");
    return std::nullopt;
  };
  auto again = convert_document(Json{{"path", docx.string()}, {"format", "pdf"}}, own_run, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->result["engine"], "libreoffice");
  EXPECT_TRUE(again->backup_id);
  EXPECT_NE(pdf_text(again->output).find("Квартальный отчёт готов"), std::string::npos);

  const fs::path xlsx = dir / "sales.xlsx";
  run("/usr/bin/python3", {"-c",
                           "import openpyxl, sys\nwb = openpyxl.Workbook()\nws = wb.active\n"
                           "ws.append(['Регион', 'Сумма'])\nws.append(['Север', 15])\nwb.save(sys.argv[1])\n",
                           xlsx.string()});
  auto csv = convert_document(Json{{"path", xlsx.string()}, {"format", "csv"}}, real_document_engines(), nullptr);
  ASSERT_TRUE(csv) << csv.error();
  // Python's csv module parses the result, so quoting and delimiter are checked along with the
  // text. The number 15 comes back as '15' because CSV holds nothing but text.
  const std::string rows = run("/usr/bin/python3", {"-c",
                                                    "import csv, sys\nprint(list(csv.reader(open(sys.argv[1], "
                                                    "encoding='utf-8'))))",
                                                    csv->output.string()});
  EXPECT_NE(rows.find("[['Регион', 'Сумма'], ['Север', '15']]"), std::string::npos) << rows;

  // A presentation: an OpenDocument one is made into pptx, and the pptx into PDF.
  const fs::path odp = dir / "slides.odp";
  // The presentation is assembled by hand: the mimetype entry goes first and uncompressed, as
  // OpenDocument packages need it, followed by the manifest and one page with a single text box.
  run("/usr/bin/python3",
      {"-c",
       "import zipfile, sys\n"
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "z.writestr('mimetype', 'application/vnd.oasis.opendocument.presentation', compress_type=zipfile.ZIP_STORED)\n"
       "z.writestr('META-INF/manifest.xml', '<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
       "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
       "manifest:version=\"1.2\"><manifest:file-entry "
       "manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.presentation\"/>"
       "<manifest:file-entry manifest:full-path=\"content.xml\" "
       "manifest:media-type=\"text/xml\"/></manifest:manifest>')\n"
       "z.writestr('content.xml', '<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" xmlns:draw=\"urn:oasis:names:tc:opendocument:"
       "xmlns:drawing:1.0\" xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
       "xmlns:svg=\"urn:oasis:names:tc:"
       "opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\"><office:body><office:presentation><draw:page "
       "draw:name=\"p1\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box>"
       "<text:p>Слайд про продажи</text:p></draw:text-box></draw:frame></draw:page></office:presentation></office:body>"
       "</office:document-content>')\n"
       "z.close()\n",
       odp.string()});
  auto pptx = convert_document(Json{{"path", odp.string()}, {"format", "pptx"}}, real_document_engines(), nullptr);
  ASSERT_TRUE(pptx) << pptx.error();
  // The pptx just made is the input here, so the slide's text has to survive both conversions to
  // be found in the PDF.
  auto slides =
      convert_document(Json{{"path", pptx->output.string()}, {"format", "pdf"}}, real_document_engines(), nullptr);
  ASSERT_TRUE(slides) << slides.error();
  EXPECT_EQ(slides->result["engine"], "office:powerpoint");
  EXPECT_NE(pdf_text(slides->output).find("Слайд про продажи"), std::string::npos);
}

TEST_F(Converters, ADamagedDocumentIsRefusedBeforeEitherEngineAndNothingIsWritten) {
  // A package header and then noise: LibreOffice would read it as plain text and "convert" it.
  std::string noise = "PK\x03\x04";
  std::uint32_t state = 1;
  // A fixed seed gives the same noise on every run, and unsigned overflow wraps by definition. The
  // top byte is taken because the low bits of such a generator repeat quickly. From state 1 the
  // next state is 1103527590, and shifting it right by 24 gives 65, the letter A.
  for (int i = 0; i < 30000; ++i) noise += static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"broken.docx", "PK\x03\x04 this is no package"}, {"noise.docx", noise}, {"noise.xlsx", noise}}) {
    const fs::path broken = text_file(name, content);
    auto pdf = convert_document(Json{{"path", broken.string()}, {"format", "pdf"}}, real_document_engines(), nullptr);
    ASSERT_FALSE(pdf) << name;
    // The message supplies its own dot, so substr(1) drops the one that extension() returns:
    // ".docx" becomes "docx".
    EXPECT_EQ(pdf.error(), "Файл «" + broken.string() + "» не открывается как ." +
                               broken.extension().string().substr(1) + ": он повреждён или это файл другого формата");
  }
  // The folder holds exactly the three inputs, so neither a PDF nor a work file was left.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"broken.docx", "noise.docx", "noise.xlsx"}));
  // convert_file sends office files to convert_document.
  auto refused = convert(Json{{"path", (dir / "broken.docx").string()}, {"format", "pdf"}});
  ASSERT_FALSE(refused);
  // The damaged file gets the message naming the other tool, not the one about damage: here the
  // kind of file decides, not its content.
  EXPECT_EQ(refused.error(), "Офисные документы, таблицы и презентации переводит convert_document");
}

// LibreOffice reads any file it cannot take as its format as plain text. The bridge finds that and its
// verdict ends the call: a LibreOffice run of its own would "convert" the same bytes. An .xls that is a
// text export in fact (delimited text, HTML) still converts, the delimited one by the CSV rules.
TEST_F(Converters, AFileLibreOfficeCanOnlyReadAsTextIsRefusedAndATextExportUnderAnXlsNameConverts) {
  std::string noise;
  std::uint32_t state = 7;
  for (int i = 0; i < 30000; ++i) noise += static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  // The compound samples put a fixed eight-byte header before the noise. With .doc and .xls both
  // variants are tried, so the refusal may not depend on how the file begins.
  const std::string compound = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + noise;
  const std::vector<std::pair<std::string, std::string>> damaged{
      {"noise.doc", noise}, {"compound.doc", compound}, {"noise.rtf", noise},
      {"noise.xls", noise}, {"compound.xls", compound}, {"compound.ppt", compound}};
  for (const auto& [name, content] : damaged) {
    const fs::path file = text_file(name, content);
    auto pdf = convert_document(Json{{"path", file.string()}, {"format", "pdf"}}, real_document_engines(), nullptr);
    ASSERT_FALSE(pdf) << name << " became " << pdf->output;
    // Unlike the package check in the test above, this message names LibreOffice, because the
    // verdict comes from trying to open the file there. The parse kind checked below marks it as a
    // fault of the file's content.
    EXPECT_EQ(pdf.error(), "Файл «" + file.string() +
                               "» не открылся в LibreOffice: он повреждён или это не файл формата " +
                               file.extension().string().substr(1));
    EXPECT_EQ(pdf.error().kind(), base::FailureKind::parse) << name;
  }
  EXPECT_EQ(names_in(dir).size(), damaged.size());  // no PDF beside them

  // Python writes both files because the first needs real windows-1251 bytes, which a UTF-8 source
  // literal would not give. The second is an HTML table in UTF-8; both carry the .xls name.
  run("/usr/bin/python3", {"-c",
                           "import sys\nopen(sys.argv[1] + '/register.xls', 'wb').write('Имя;Жук\\nЁж;Щука\\n'."
                           "encode('cp1251'))\nopen(sys.argv[1] + '/page.xls', 'wb').write('<html><body><table><tr>"
                           "<td>Имя</td><td>Жук</td></tr></table></body></html>'.encode())\n",
                           dir.string()});
  // The delimited text in windows-1251 is read by the CSV rules: openpyxl finds its cells in the workbook.
  auto book = convert_document(Json{{"path", (dir / "register.xls").string()}, {"format", "xlsx"}},
                               real_document_engines(), nullptr);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->result["engine"], "office:excel");
  // Two columns and intact letters show that the semicolon and the character set were both
  // recognised: a wrong delimiter would leave one cell per row, a wrong character set other
  // letters.
  EXPECT_EQ(run("/usr/bin/python3",
                {"-c", "import openpyxl, sys\nprint(list(openpyxl.load_workbook(sys.argv[1]).active.values))",
                 book->output.string()}),
            "[('Имя', 'Жук'), ('Ёж', 'Щука')]\n");
  auto page = convert_document(Json{{"path", (dir / "page.xls").string()}, {"format", "pdf"}}, real_document_engines(),
                               nullptr);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->result["engine"], "office:excel");
  EXPECT_NE(pdf_text(page->output).find("Жук"), std::string::npos);
}

// A document may show pictures it links to instead of holding them. The bridge's LibreOffice sees every
// file of the user's, so such a document is converted in the sandbox, which shows its own folder alone: a
// picture linked from beside it is in the PDF, one linked from outside is not (pdfimages counts them).
TEST_F(Converters, ADocumentLinkingPicturesIsConvertedSeeingOnlyItsOwnFolder) {
  // The two folders are siblings, so a picture in "outside" is beyond what a document in "doc" may
  // see.
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "doc");
  // The script builds a red 8 by 8 PNG from raw chunks, embeds it in embedded.docx and derives two
  // copies from that. In each copy the picture's relationship gets a new target marked External,
  // r:embed becomes r:link, and the word/media entries are dropped. No picture data remains inside
  // the copies, so a picture in their PDF can only have come through the link.
  const std::string code =
      "import docx, re, struct, sys, zipfile, zlib\nfrom docx.shared import Inches\nroot = sys.argv[1]\n"
      "chunk = lambda kind, data: struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + "
      "data))\n"
      "red = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 8, 8, 8, 2, 0, 0, 0)) + chunk(b'IDAT', "
      "zlib.compress(b''.join(b'\\x00' + b'\\xff\\x00\\x00' * 8 for _ in range(8)))) + chunk(b'IEND', b'')\n"
      "for folder in ('outside', 'doc'):\n"
      "    open(root + '/' + folder + '/red.png', 'wb').write(red)\n"
      "d = docx.Document()\nd.add_paragraph('С картинкой')\nd.add_picture(root + '/doc/red.png', width=Inches(1))\n"
      "d.save(root + '/doc/embedded.docx')\n"
      "for name, target in (('outside.docx', 'file://' + root + '/outside/red.png'), ('beside.docx', 'red.png')):\n"
      "    source = zipfile.ZipFile(root + '/doc/embedded.docx')\n"
      "    with zipfile.ZipFile(root + '/doc/' + name, 'w') as out:\n"
      "        for item in source.infolist():\n"
      "            data = source.read(item.filename)\n"
      "            if item.filename == 'word/_rels/document.xml.rels':\n"
      "                data = re.sub(r'(Type=\"[^\"]+/image\") Target=\"[^\"]+\"', r'\\1 Target=\"' + target + "
      "'\" TargetMode=\"External\"', data.decode()).encode()\n"
      "            if item.filename == 'word/document.xml':\n"
      "                data = data.replace(b'r:embed=', b'r:link=')\n"
      "            if not item.filename.startswith('word/media/'):\n"
      "                out.writestr(item, data)\n";
  run("/usr/bin/python3", {"-c", code, dir.string()});
  // pdfimages prints two heading lines and then one line per picture, so three line ends mean one
  // picture and two mean none.
  const auto pictures = [](const fs::path& pdf) {
    const std::string list = run("pdfimages", {"-list", pdf.string()});
    return std::count(list.begin(), list.end(), '\n') - 2;  // two lines of heading
  };
  // The engine column shows the choice: the document holding its picture goes through the bridge,
  // both linking ones to the separate run. The count then tells whether the link could be
  // followed.
  for (const auto& [name, engine, count] :
       std::vector<std::tuple<std::string, std::string, long>>{{"embedded.docx", "office:word", 1},
                                                               {"outside.docx", "libreoffice", 0},
                                                               {"beside.docx", "libreoffice", 1}}) {
    auto pdf = convert_document(Json{{"path", (dir / "doc" / name).string()}, {"format", "pdf"}},
                                real_document_engines(), nullptr);
    ASSERT_TRUE(pdf) << name << ": " << pdf.error();
    EXPECT_EQ(pdf->result["engine"], engine) << name;
    EXPECT_EQ(pictures(pdf->output), count) << name;
    // The text must be there even when the picture is not: a link that cannot be followed costs
    // the picture, not the conversion.
    EXPECT_NE(pdf_text(pdf->output).find("С картинкой"), std::string::npos) << name;
  }
}

// A CSV file is read as UTF-8 with or without its mark, else in windows-1251 or cp866, whichever gives more
// Cyrillic letters; its delimiter is guessed. openpyxl reads the workbook made of it.
TEST_F(Converters, CsvInEveryCharacterSetOfTheRulesBecomesAWorkbookOfTheSameText) {
  // The delimiter is put in place of {0} before encoding: a comma in utf8.csv, a semicolon in the
  // other three. The mark is empty except in bom.csv, so all four files hold the same two rows in
  // different bytes.
  const std::string code =
      "import sys\ntext = 'Имя{0}Жук\\nЁж{0}Щука\\n'\n"
      "for name, mark, codec, delimiter in [('utf8.csv', b'', 'utf-8', ','), ('bom.csv', b'\\xef\\xbb\\xbf', "
      "'utf-8', ';'), ('ansi.csv', b'', 'cp1251', ';'), ('dos.csv', b'', 'cp866', ';')]:\n"
      "    open(sys.argv[1] + '/' + name, 'wb').write(mark + text.format(delimiter).encode(codec))\n";
  run("/usr/bin/python3", {"-c", code, dir.string()});
  // Both engines: the bridge's LibreOffice and a LibreOffice run of its own.
  const DocumentEngines bridge = real_document_engines();
  // The same replacement as in the office test: with LibreOffice alone to be found, the conversion
  // uses its own soffice run.
  DocumentEngines own_run = real_document_engines();
  own_run.find_office = [](std::string_view key) -> std::optional<fs::path> {
    if (key == "libreoffice") return tools::system::locate_program_binary("soffice");
    return std::nullopt;
  };
  // The cast gives both list elements one type, const DocumentEngines*, without which the list's
  // type could not be deduced.
  for (const DocumentEngines* engines : {&bridge, static_cast<const DocumentEngines*>(&own_run)}) {
    for (const char* name : {"utf8.csv", "bom.csv", "ansi.csv", "dos.csv"}) {
      auto book = convert_document(Json{{"path", (dir / name).string()}, {"format", "xlsx"}}, *engines, nullptr);
      ASSERT_TRUE(book) << name << ": " << book.error();
      // The outer loop's pointer tells which engine is expected. Both passes convert the same
      // files, so this check keeps a result of the first pass from standing in for the second.
      EXPECT_EQ(book->result["engine"], engines == &bridge ? "office:excel" : "libreoffice");
      const std::string rows =
          run("/usr/bin/python3", {"-c",
                                   "import openpyxl, sys\n"
                                   "print(list(openpyxl.load_workbook(sys.argv[1]).active.values))",
                                   book->output.string()});
      EXPECT_EQ(rows, "[('Имя', 'Жук'), ('Ёж', 'Щука')]\n") << name;
    }
  }
}

// A page is untrusted: printed by either engine it reaches no address (a loopback listener sees no
// connection), shows no file outside its folder, and its scripts do not run.
TEST_F(Converters, APageIsPrintedWithoutNetworkFilesOutsideItsFolderOrScripts) {
  // The socket does not block, so the accept at the end returns at once when nobody has connected
  // instead of hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the braces, so the system picks a free one and parallel runs do
  // not collide.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel completes connections by itself and queues them, so an attempt made
  // during either conversion would still be waiting at the final accept.
  ASSERT_EQ(::listen(listener, 64), 0);
  socklen_t length = sizeof address;
  // Reads back the port that was chosen; it goes into the addresses within the page.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // The file lies in dir, one level above the page's own folder "site".
  const fs::path secret = text_file("secret.txt", "SECRET-BESIDE-THE-FOLDER");
  fs::create_directories(dir / "site");
  std::ofstream(dir / "site" / "inside.txt") << "TEXT-INSIDE-THE-FOLDER";
  const fs::path page = dir / "site" / "page.html";
  // The page tries several ways out: a stylesheet, a preconnect hint, a picture, a frame and a
  // script's fetch to the listener, and frames showing a system file and the secret by absolute
  // and relative path. The frame with inside.txt is the control that should appear. The script
  // replaces STATIC-TEXT, so finding that text in the PDF also shows that the script did not run.
  std::ofstream(page) << "<html><head><link rel=\"stylesheet\" href=\"" << origin
                      << "/style.css\"><link rel=\"preconnect\" href=\"" << origin << "\"></head><body>"
                      << "<h1>Page</h1><p id=\"s\">STATIC-TEXT</p><img src=\"" << origin << "/img.png\">"
                      << "<iframe src=\"file:///etc/passwd\"></iframe><iframe src=\"file://" << secret.string()
                      << "\"></iframe><iframe src=\"../secret.txt\"></iframe><iframe src=\"inside.txt\"></iframe>"
                      << "<iframe src=\"" << origin << "/frame.html\"></iframe>"
                      << "<script>document.getElementById('s').textContent = 'SCRIPT-RAN'; fetch('" << origin
                      << "/fetch');</script></body></html>";

  auto printed = convert(Json{{"path", page.string()}, {"format", "pdf"}});
  ASSERT_TRUE(printed) << printed.error();
  const std::string browser_text = pdf_text(printed->paths.at(0));
  EXPECT_NE(browser_text.find("STATIC-TEXT"), std::string::npos) << browser_text;
  EXPECT_NE(browser_text.find("TEXT-INSIDE-THE-FOLDER"), std::string::npos) << browser_text;  // its own folder

  // A separate name, because page.pdf beside the page is already the browser's result.
  const fs::path document = dir / "site" / "page-office.pdf";
  auto converted = convert_document(Json{{"path", page.string()}, {"format", "pdf"}, {"output", document.string()}},
                                    real_document_engines(), nullptr);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->result["engine"], "libreoffice");
  const std::string office_text = pdf_text(document);
  EXPECT_NE(office_text.find("STATIC-TEXT"), std::string::npos) << office_text;

  // Both PDFs are searched for the same marks; "root:x:0:0" is how the root entry of /etc/passwd
  // usually begins.
  for (const std::string* text : {&browser_text, &office_text}) {
    EXPECT_EQ(text->find("SCRIPT-RAN"), std::string::npos) << *text;
    EXPECT_EQ(text->find("SECRET-BESIDE-THE-FOLDER"), std::string::npos) << *text;
    EXPECT_EQ(text->find("root:x:0:0"), std::string::npos) << *text;
  }
  // This comes after both conversions, so one call covers the two engines.
  const int connection = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(connection, 0) << "the page reached the listener";
  // These codes mean that the queue was empty. Any other error would say nothing about whether the
  // page had connected.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  if (connection >= 0) ::close(connection);
  ::close(listener);
}

TEST_F(Converters, MarkupPagesAndPicturesBecomeDocumentsAndPdf) {
  const fs::path md = text_file("notes.md", "# План\n\nПервый пункт плана.\n");
  auto docx = convert(Json{{"path", md.string()}, {"format", "docx"}});
  ASSERT_TRUE(docx) << docx.error();
  EXPECT_EQ(docx->data["engine"], "Pandoc");
  const std::string text = run("/usr/bin/python3", {"-c",
                                                    "import docx, sys\nd = docx.Document(sys.argv[1])\n"
                                                    "print([(p.style.name, p.text) for p in d.paragraphs])",
                                                    docx->paths.at(0)});
  // The style name is checked and not just the text: the "#" line has to become a real heading of
  // the document.
  EXPECT_NE(text.find("('Heading 1', 'План')"), std::string::npos) << text;
  EXPECT_NE(text.find("Первый пункт плана."), std::string::npos) << text;

  // Only pictures beside the source reach the document: not an absolute path, not a link leading out.
  picture("pic.png", "64x48");
  // The link itself sits beside the source, but its target does not, so checking the folder of the
  // name alone would let it through.
  fs::create_symlink("/etc/hostname", dir / "link.png");
  const fs::path pictures =
      text_file("pictures.md", "# Фото\n\n![кадр](pic.png)\n\n![чужое](/etc/hostname)\n\n![ссылка](link.png)\n");
  auto embedded = convert(Json{{"path", pictures.string()}, {"format", "docx"}});
  ASSERT_TRUE(embedded) << embedded.error();
  const std::string media = run("/usr/bin/python3", {"-c",
                                                     "import zipfile, sys\nprint(sorted(n for n in "
                                                     "zipfile.ZipFile(sys.argv[1]).namelist() if 'media/' in n))",
                                                     embedded->paths.at(0)});
  // The script prints a Python list, in which two names would be separated by a comma. An empty
  // list has no comma either, so the search for ".png" below rules that case out.
  EXPECT_EQ(std::count(media.begin(), media.end(), ','), 0) << media;  // one picture
  EXPECT_NE(media.find(".png"), std::string::npos) << media;

  const fs::path page = text_file("page.html", "<html><body><h1>Счёт</h1><p>Оплатить до пятницы</p></body></html>");
  auto printed = convert(Json{{"path", page.string()}, {"format", "pdf"}});
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(printed->data["engine"], "браузер без окна");
  EXPECT_NE(pdf_text(printed->paths.at(0)).find("Оплатить до пятницы"), std::string::npos);

  // The sizes and formats differ and the names run against the alphabet, so the merge below shows
  // that the order given is kept.
  const fs::path png = picture("b.png", "640x480");
  const fs::path jpg = picture("a.jpg", "400x300");
  auto merged = convert(Json{{"paths", {png.string(), jpg.string()}}, {"action", "merge"}});
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->paths.size(), 1u);
  // The name joins the stems in the order of the paths, "b" and then "a".
  EXPECT_EQ(fs::path(merged->paths[0]), dir / "b + a.pdf");
  EXPECT_EQ(merged->data["files"][0]["from_count"], 2);
  // A position of zero means that the summary starts with this text; what follows the parenthesis
  // is left unchecked.
  EXPECT_EQ(merged->data["summary"][0].get<std::string>().find("b + a.pdf ("), 0u);
  EXPECT_EQ(pdf_pages(merged->paths[0]), "2");

  // The limit applies to the longer side and keeps the proportions: 640 becomes 100, and 480 * 100
  // / 640 = 75.
  auto shrunk = convert(Json{{"path", png.string()}, {"format", "jpg"}, {"max_side", 100}});
  ASSERT_TRUE(shrunk) << shrunk.error();
  EXPECT_EQ(shrunk->data["files"][0]["width"], 100);
  EXPECT_EQ(shrunk->data["files"][0]["height"], 75);
}

TEST_F(Converters, SoundVideoAndDjvu) {
  const fs::path mp4 = video("clip.mp4");
  auto mp3 = convert(Json{{"path", mp4.string()}, {"format", "mp3"}});
  ASSERT_TRUE(mp3) << mp3.error();
  // The braces build an array holding one object, so the comparison also fails if the clip's video
  // stream is still there.
  EXPECT_EQ(probe(mp3->paths.at(0))["streams"], (Json{{{"codec_name", "mp3"}, {"codec_type", "audio"}}}));
  EXPECT_EQ(mp3->data["files"][0]["codecs"], (Json{"audio: mp3"}));

  const fs::path wav = dir / "voice.wav";
  run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", wav.string()});
  auto ogg = convert(Json{{"path", wav.string()}, {"format", "ogg"}});
  ASSERT_TRUE(ogg) << ogg.error();
  // The extension alone would not tell the codec, since an Ogg file can hold several; here it must
  // be Vorbis.
  EXPECT_EQ(probe(ogg->paths.at(0))["streams"][0]["codec_name"], "vorbis");

  // A DjVu page made from a picture, turned into a one-page PDF.
  const fs::path ppm = picture("scan.ppm", "320x240");
  const fs::path djvu = dir / "scan.djvu";
  // c44 encodes a picture as a DjVu page and reads PPM, hence the format of the scan.
  run("c44", {ppm.string(), djvu.string()});
  auto pdf = convert(Json{{"path", djvu.string()}, {"format", "pdf"}});
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(pdf->data["engine"], "DjVuLibre (ddjvu)");
  EXPECT_EQ(pdf_pages(pdf->paths.at(0)), "1");
}

TEST_F(Converters, AFolderIsPackedInto7zAndZipIsSentToCreateArchive) {
  const fs::path photos = dir / "Photos";
  fs::create_directories(photos / "trip" / "day1");
  text_file("Photos/a.txt", "a");
  text_file("Photos/trip/b.txt", "b");
  text_file("Photos/trip/day1/c.txt", "c");
  // This takes the name the result would get, so the new archive must become "Photos (2).7z". The
  // content is plain text, which makes any change to the file easy to notice when it is read back
  // below.
  std::ofstream(dir / "Photos.7z") << "an archive already there";
  auto packed = convert(Json{{"path", photos.string()}, {"format", "7z"}});
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(fs::path(packed->paths.at(0)), dir / "Photos (2).7z");
  // One file lies at each of three levels: files in nested folders count, the folders themselves
  // do not.
  EXPECT_EQ(packed->data["files"][0]["files_inside"], 3);
  EXPECT_TRUE(packed->data["summary"][0].get<std::string>().starts_with("папка Photos (3 файлов) → Photos (2).7z ("));
  // A separate 7z run lists the archive. The deepest path must start with "Photos/", so the folder
  // is packed whole and not just its contents.
  const std::string listing = run("7z", {"l", packed->paths[0]});
  EXPECT_NE(listing.find("Photos/trip/day1/c.txt"), std::string::npos) << listing;
  std::ifstream kept(dir / "Photos.7z");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "an archive already there");
  auto zip = convert(Json{{"path", photos.string()}, {"format", "zip"}});
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error(), "ZIP собирает create_archive");
}

TEST_F(Converters, BadInputIsAClearErrorAndLeavesNothingBehind) {
  // Zero bytes under a video name: ffmpeg starts but finds nothing to read and exits with an
  // error.
  const fs::path empty = text_file("empty.mp4", "");
  auto failed = convert(Json{{"path", empty.string()}, {"format", "mp3"}});
  ASSERT_FALSE(failed);
  // The exit code itself is left open, but the message has to name the program and, as checked
  // next, the file.
  EXPECT_TRUE(failed.error().starts_with("FFmpeg завершилась с ошибкой (код ")) << failed.error();
  EXPECT_NE(failed.error().find("empty.mp4"), std::string::npos) << failed.error();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"empty.mp4"});  // no result, no work folder

  // A name with "%" and quotes: ffmpeg takes it literally, for a file and for the frames of a pattern.
  const fs::path odd = video("скидка 50% \"лето\".mp4", 2);
  auto sound = convert(Json{{"path", odd.string()}, {"format", "mp3"}});
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(fs::path(sound->paths.at(0)).filename(), "скидка 50% \"лето\".mp3");
  auto frames = convert(Json{{"path", odd.string()}, {"action", "frames"}});
  ASSERT_TRUE(frames) << frames.error();
  // Numbering starts at one, in three digits, after the unchanged stem.
  EXPECT_EQ(fs::path(frames->paths.at(0)).filename(), "скидка 50% \"лето\"_001.png");

  // The same conversion again: the result takes a free name, the first one stays as it was.
  const auto first_size = fs::file_size(sound->paths[0]);
  auto second = convert(Json{{"path", odd.string()}, {"format", "mp3"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(second->paths.at(0)).filename(), "скидка 50% \"лето\" (2).mp3");
  EXPECT_EQ(second->data["notes"],
            (Json{"Имя «скидка 50% \"лето\".mp3» было занято — сохранено как «скидка 50% \"лето\" (2).mp3»"}));
  EXPECT_EQ(fs::file_size(sound->paths[0]), first_size);
}

// The test runs the fake converter twice, first ended by a cancel and then by its time limit. Both
// times it looks for the sleep the fake started, because killing the shell alone would leave that
// child running.
TEST_F(Converters, AHangingConverterIsKilledWithItsGroupOnStopAndAtItsLimit) {
  // A pandoc that never finishes, and starts a child of its own.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path fake = bin / "pandoc";
  // "$!" is the process id of the background sleep. Writing it to child.pid tells the test which
  // process to look for and also signals that the converter is running; "wait" then keeps the
  // shell alive.
  std::ofstream(fake) << "#!/bin/sh\nsleep 600 &\necho $! > \"" << (dir / "child.pid").string() << "\"\nwait\n";
  fs::permissions(fake, fs::perms::owner_all);
  // Kept so that the real search path can be put back at the end; the fake's folder goes in front
  // of it, so the fake is found before an installed pandoc.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  // An earlier lookup may have found the real pandoc; forgetting it makes the next one search the
  // changed PATH.
  tools::system::forget_located_program("pandoc");
  const fs::path md = text_file("notes.md", "# План\n");

  tools::CancelState registry;
  // The call is registered before the thread starts, so the cancel under the same name finds it.
  auto token = tools::cancel_register(registry, "call-1");
  std::thread stopper([&] {
    // Waits until the converter has started its child, up to 4000 * 5 ms = 20 s. Cancelling
    // earlier could stop the call before there was any child to kill. After that time it cancels
    // anyway, so the main thread is not left waiting.
    for (int i = 0; i < 4000 && !fs::exists(dir / "child.pid"); ++i) std::this_thread::sleep_for(5ms);
    tools::cancel_call(registry, "call-1");
  });
  auto stopped = convert_file(Json{{"path", md.string()}, {"format", "html"}}, &token);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that was not joined ends the whole program.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Выполнение остановлено пользователем");
  std::ifstream child_file(dir / "child.pid");
  pid_t child = 0;
  child_file >> child;
  // Without this check an unread id of 0 would pass below: /proc has no entry for it, and
  // process_gone would call it gone.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child));  // the converter's own child died with its group
  // Removed so that the listing below shows inputs alone and the second run has to write its own
  // id.
  fs::remove(dir / "child.pid");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"bin", "notes.md"}));  // no half-written result

  // Calls the runner directly with a limit of one second and no cancel token, so nothing but the
  // limit can end it. The fake ignores its arguments, so an empty list will do.
  auto limited = run_converter(ConverterKind::pandoc, fake, {}, 1s, nullptr);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "pandoc не уложился в 1 с и был остановлен");
  std::ifstream second_file(dir / "child.pid");
  // The id of the second run's child replaces the first one, which is already known to be gone.
  second_file >> child;
  EXPECT_TRUE(process_gone(child));

  ::setenv("PATH", saved_path.c_str(), 1);
  // With PATH restored, the fake must be forgotten too, or a later test could be given a pandoc
  // that never finishes.
  tools::system::forget_located_program("pandoc");
}

}  // namespace
}  // namespace nivora::convert
