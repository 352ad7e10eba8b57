// Every tool the manifest lists with a read path, given the hostile files of its kind (an inflation
// bomb, a picture that declares 11500×11500 pixels, a truncated file, an empty one, a FIFO, a link
// that leads to itself): whatever it answers, one call never adds more than the call budget to the
// process. Each call runs in a child process of its own, whose peak resident size is measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "tests/files/fixture.hpp"
#include "tests/files/zip_bomb.hpp"
#include "tests/tools/manifest_paths.hpp"
#include "tools/pdf/render.hpp"
#include "tools/tool_registry.hpp"
#include "tools/vision/decode.hpp"
#include "tools/vision/encode.hpp"
#include "tools/vision/image.hpp"
#include "tools/vision/look_at_image.hpp"

namespace nivora::tools::testing {
namespace {

namespace fs = std::filesystem;
using files::testing::FileToolsTest;

constexpr long kBudgetKiB = static_cast<long>(vision::kCallMemoryBudget >> 10);

// A value of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// How much `work` raised the resident size of a child process that runs it, in KiB; -1 when the
// child did not come back (a crash, or a hang the guard ended).
long peak_growth_kib(const std::function<void()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    // A reader that waits on a FIFO forever would hold the whole test: the guard ends the child, and the
    // missing answer fails the case.
    ::alarm(300);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // the peak starts again from here
    }
    const long before = status_kib("VmRSS");
    work();
    const long grown = status_kib("VmHWM") - before;
    (void)!::write(channel[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(channel[1]);
  long grown = -1;
  if (::read(channel[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return grown;
}

// Raw deflate data of `prefix`, `megabytes` MiB of spaces and `suffix`.
std::string deflated_spaces(const std::string& prefix, std::size_t megabytes, const std::string& suffix) {
  return nivora::test::repeated_deflate(prefix, std::string(1 << 16, ' '), megabytes * 16, suffix);
}

// Raw deflate data and CRC of a sheet part of `rows` rows of `columns` cells holding 1 each: a legitimate
// workbook whose 16 million cells take about a megabyte packed.
struct DensePart {
  std::string deflated;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};
DensePart dense_sheet_part(const std::string& prefix, std::size_t rows, std::size_t columns,
                           const std::string& suffix) {
  const auto piece = nivora::test::raw_deflate;
  auto crc_of = [](const std::string& data) {
    return ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  };
  std::string row = "<row>";
  for (std::size_t c = 0; c < columns; ++c) row += "<c><v>1</v></c>";
  row += "</row>";
  const std::string packed_row = piece(row, Z_FULL_FLUSH);
  const auto row_crc = crc_of(row);
  DensePart part;
  part.deflated = piece(prefix, Z_FULL_FLUSH);
  uLong crc = crc_of(prefix);
  for (std::size_t r = 0; r < rows; ++r) {
    part.deflated += packed_row;
    crc = ::crc32_combine(crc, row_crc, static_cast<z_off_t>(row.size()));
  }
  part.deflated += piece(suffix, Z_FINISH);
  crc = ::crc32_combine(crc, crc_of(suffix), static_cast<z_off_t>(suffix.size()));
  part.size = prefix.size() + rows * row.size() + suffix.size();
  part.crc = static_cast<std::uint32_t>(crc);
  return part;
}

// A ZIP package: stored parts and one deflated part that declares its full size.
std::string zip_with_bomb(const std::vector<std::pair<std::string, std::string>>& stored, const std::string& name,
                          const std::string& deflated, std::uint64_t size, std::uint32_t deflated_crc = 0) {
  return nivora::test::zip_with_deflated(stored, name, deflated, size, deflated_crc);
}

// A PNG of width × height RGBA pixels, all zero: its image data is one deflate stream of zeros, a few
// hundred kilobytes for the 11500×11500 of a picture that would take 529 MB decoded.
std::string zero_png(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    be32(out, static_cast<std::uint32_t>(
                  ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
  z_stream z{};
  deflateInit(&z, 9);
  const std::string row(static_cast<std::size_t>(width) * 4 + 1, '\0');
  std::string idat;
  std::string buffer(1 << 16, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      idat.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", "");
  return out;
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::vector<std::pair<std::string, std::string>> xlsx_frame() {
  return {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
       "PartName=\"/xl/worksheets/sheet1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"" +
           kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"" +
           kRel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
  };
}

std::vector<std::pair<std::string, std::string>> docx_frame() {
  return {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"" +
           kRel + "/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
  };
}

void put_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The kinds of hostile file, each made once for every file type that has it.
enum class Kind { bomb, dense, many_strings, huge_picture, largest_picture, truncated, empty, fifo, link_loop };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::bomb:
      return "inflation bomb";
    case Kind::dense:
      return "sheet of 16 million dense cells";
    case Kind::many_strings:
      return "table of 6 million distinct shared strings";
    case Kind::huge_picture:
      return "11500×11500 picture";
    case Kind::largest_picture:
      return "largest picture decoded whole";
    case Kind::truncated:
      return "truncated";
    case Kind::empty:
      return "empty";
    case Kind::fifo:
      return "FIFO";
    case Kind::link_loop:
      return "link loop";
  }
  return "?";
}

// The hostile files of one type ("xlsx", "ods", "docx", "zip", "png", "pdf", "txt", "csv") in `folder`.
std::map<Kind, fs::path> hostile_files(const fs::path& folder, const std::string& type) {
  std::map<Kind, fs::path> out;
  const auto name = [&](const std::string& stem) { return folder / (stem + "." + type); };
  // The archive's bomb is unpacked onto the disk by extract_archive, streamed: a smaller one shows that.
  const std::size_t kMegabytes = type == "zip" ? 300 : 600;
  std::string whole;
  if (type == "xlsx" || type == "docx" || type == "zip") {
    const bool sheet = type == "xlsx";
    const std::string part = sheet ? "xl/worksheets/sheet1.xml" : type == "docx" ? "word/document.xml" : "big.txt";
    const std::string prefix = sheet            ? "<worksheet xmlns=\"" + kMain + "\"><sheetData>"
                               : type == "docx" ? "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                                                  "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>"
                                                : "";
    const std::string suffix = sheet            ? "</sheetData></worksheet>"
                               : type == "docx" ? "</w:t></w:r></w:p></w:body></w:document>"
                                                : "";
    const auto frame = sheet            ? xlsx_frame()
                       : type == "docx" ? docx_frame()
                                        : std::vector<std::pair<std::string, std::string>>{};
    const std::string bomb = zip_with_bomb(frame, part, deflated_spaces(prefix, kMegabytes, suffix),
                                           prefix.size() + (kMegabytes << 20) + suffix.size());
    put_file(name("bomb"), bomb);
    out[Kind::bomb] = name("bomb");
    if (sheet) {
      // Nothing hostile in it but its size: 4096 rows of 4096 numbers.
      const auto dense = dense_sheet_part(prefix, 4096, 4096, suffix);
      put_file(name("dense"), zip_with_bomb(frame, part, dense.deflated, dense.size, dense.crc));
      out[Kind::dense] = name("dense");
      // A workbook of 6 million short distinct texts in its string table, a few megabytes packed.
      auto strings_frame = frame;
      strings_frame[3].second =
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
          "Id=\"rId1\" Type=\"" +
          kRel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
          "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
      strings_frame.emplace_back(part, prefix + "<row><c t=\"s\"><v>0</v></c></row>" + suffix);
      std::string table = "<sst xmlns=\"" + kMain + "\">";
      char item[32];
      for (std::uint32_t i = 0; i < 6'000'000; ++i) {
        std::snprintf(item, sizeof item, "<si><t>%08x</t></si>", i * 2654435761u);
        table += item;
      }
      table += "</sst>";
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(table.data()), static_cast<uInt>(table.size())));
      std::string packed(::compressBound(static_cast<uLong>(table.size())), '\0');
      z_stream z{};
      deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
      z.next_in = reinterpret_cast<Bytef*>(table.data());
      z.avail_in = static_cast<uInt>(table.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      packed.resize(packed.size() - z.avail_out);
      deflateEnd(&z);
      put_file(name("strings"), zip_with_bomb(strings_frame, "xl/sharedStrings.xml", packed, table.size(), crc));
      out[Kind::many_strings] = name("strings");
    }
    whole = zip_with_bomb(frame, part, deflated_spaces(prefix, 1, suffix), prefix.size() + (1 << 20) + suffix.size());
  } else if (type == "ods") {
    // 16 million numbers in a few hundred bytes: one row of 16 repeated a million times.
    const std::string content =
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body><office:spreadsheet>"
        "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
        "office:value-type=\"float\" office:value=\"1\" table:number-columns-repeated=\"16\"/></table:table-row>"
        "</table:table></office:spreadsheet></office:body></office:document-content>";
    const std::vector<std::pair<std::string, std::string>> frame = {
        {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}};
    const auto packed = dense_sheet_part(content, 0, 0, "");
    put_file(name("dense"), zip_with_bomb(frame, "content.xml", packed.deflated, packed.size, packed.crc));
    out[Kind::dense] = name("dense");
    whole = zip_with_bomb(frame, "content.xml", packed.deflated, packed.size, packed.crc);
  } else if (type == "png") {
    put_file(name("huge"), zero_png(11500, 11500));
    out[Kind::huge_picture] = name("huge");
    // Just within the decoder's limit: the picture a reader does hold whole, and then turns and scales.
    const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(vision::kDecodeMemoryLimit / 4))) - 1;
    put_file(name("largest"), zero_png(side, side));
    out[Kind::largest_picture] = name("largest");
    whole = zero_png(300, 200);
  } else if (type == "pdf") {
    // A page whose content stream inflates to hundreds of megabytes of spaces inside one string.
    const std::string prefix = "BT /F1 12 Tf 20 100 Td (";
    const std::string suffix = ") Tj ET";
    std::string raw = deflated_spaces(prefix, kMegabytes, suffix);
    // deflated_spaces gives raw deflate data; FlateDecode wants the zlib wrapping around it.
    std::string stream = std::string("\x78\x01", 2) + raw;
    const std::uint64_t full = prefix.size() + (kMegabytes << 20) + suffix.size();
    (void)full;
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    const auto object = [&](const std::string& body) {
      offsets.push_back(pdf.size());
      pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<</Type/Catalog/Pages 2 0 R>>");
    object("<</Type/Pages/Kids[3 0 R]/Count 1>>");
    object("<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>");
    object("<</Length " + std::to_string(stream.size()) + "/Filter/FlateDecode>>\nstream\n" + stream + "\nendstream");
    object("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const auto at : offsets) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
      pdf += line;
    }
    pdf += "trailer\n<</Size " + std::to_string(offsets.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    put_file(name("bomb"), pdf);
    out[Kind::bomb] = name("bomb");
    whole =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  } else {
    whole = "а;б\n1;2\n";
    if (type == "csv") {
      // The same 4096 × 4096 numbers as delimited text, 32 MB, within the CSV readers' size limit.
      std::string line;
      for (std::size_t c = 0; c < 4096; ++c) line += c == 0 ? "1" : ";1";
      line += '\n';
      std::string text;
      text.reserve(line.size() * 4096);
      for (std::size_t r = 0; r < 4096; ++r) text += line;
      put_file(name("dense"), text);
      out[Kind::dense] = name("dense");
    }
  }
  put_file(name("cut"), whole.substr(0, whole.size() / 2));
  out[Kind::truncated] = name("cut");
  put_file(name("empty"), "");
  out[Kind::empty] = name("empty");
  ::mkfifo(name("fifo").c_str(), 0600);
  out[Kind::fifo] = name("fifo");
  fs::create_symlink(name("loop").filename(), name("loop"));
  out[Kind::link_loop] = name("loop");
  return out;
}

// One reader: the type of file it reads and its arguments for a file (or the folder of hostile files);
// or, for a tool this program cannot run, the service it needs.
struct ReaderCase {
  std::string type;
  std::function<void(const fs::path& file, const fs::path& folder, const fs::path& scratch)> call;
  std::string elsewhere = {};
  std::vector<std::string> also = {};  // further types it reads the same way
};

void run_tool(const std::string& name, const Json& args) {
  (void)library_registry().call(name, args);
}

std::map<std::string, ReaderCase> reader_cases() {
  const auto plain = [](std::string type, std::string tool, std::string key = "path") {
    return ReaderCase{type, [tool, key](const fs::path& file, const fs::path&, const fs::path&) {
                        run_tool(tool, {{key, file.string()}});
                      }};
  };
  const auto folder_tool = [](std::string tool, Json extra = Json::object()) {
    return ReaderCase{"folder", [tool, extra](const fs::path&, const fs::path& folder, const fs::path&) {
                        Json args = extra;
                        args["path"] = folder.string();
                        run_tool(tool, args);
                      }};
  };
  const auto elsewhere = [](std::string why) { return ReaderCase{"", {}, std::move(why)}; };
  // The sheet tools take a delimited file and the other workbook formats as a sheet too.
  const auto also_csv = [](ReaderCase reader) {
    reader.also = {"csv", "ods"};
    return reader;
  };
  return {
      {"read_file", plain("txt", "read_file")},
      {"file_info", plain("txt", "file_info")},
      {"csv_read", plain("csv", "csv_read")},
      {"read_xlsx", also_csv(plain("xlsx", "read_xlsx"))},
      {"xlsx_inspect", also_csv(plain("xlsx", "xlsx_inspect"))},
      {"table_query", also_csv(plain("xlsx", "table_query"))},
      {"read_docx", plain("docx", "read_docx")},
      // Its text, and (as its ocr form does) its first page drawn for recognition.
      {"read_pdf",
       {"pdf",
        [](const fs::path& file, const fs::path&, const fs::path&) {
          run_tool("read_pdf", {{"path", file.string()}});
          (void)pdf::render_pdf_pages(file.string(), {1}, 200, 5000);
        }}},
      {"list_file_backups", plain("txt", "list_file_backups")},
      {"docx_compare",
       {"docx",
        [](const fs::path& file, const fs::path&, const fs::path&) {
          run_tool("docx_compare", {{"from", file.string()}, {"to", file.string()}});
        }}},
      {"create_docx",
       {"txt",
        [](const fs::path& file, const fs::path&, const fs::path& scratch) {
          run_tool("create_docx", {{"path", (scratch / "out.docx").string()}, {"source", file.string()}});
        }}},
      {"docx_edit",
       {"txt",
        [](const fs::path& file, const fs::path&, const fs::path& scratch) {
          run_tool("create_docx", {{"path", (scratch / "base.docx").string()}, {"paragraphs", {"а"}}});
          run_tool("docx_edit", {{"path", (scratch / "base.docx").string()},
                                 {"operations", {{{"op", "append_blocks"}, {"source", file.string()}}}}});
        }}},
      {"pdf_pages",
       {"pdf",
        [](const fs::path& file, const fs::path&, const fs::path& scratch) {
          run_tool("pdf_pages", {{"operation", "merge"},
                                 {"paths", {file.string(), file.string()}},
                                 {"destination", (scratch / "merged.pdf").string()}});
        }}},
      {"copy_file",
       {"txt",
        [](const fs::path& file, const fs::path&, const fs::path& scratch) {
          run_tool("copy_file", {{"from", file.string()}, {"to", (scratch / "copy").string()}});
        }}},
      {"create_archive",
       {"txt",
        [](const fs::path& file, const fs::path&, const fs::path& scratch) {
          run_tool("create_archive", {{"paths", {file.string()}}, {"destination", (scratch / "a.zip").string()}});
        }}},
      {"extract_archive",
       {"zip",
        [](const fs::path& file, const fs::path&, const fs::path& scratch) {
          run_tool("extract_archive", {{"path", file.string()}, {"destination", (scratch / "out").string()}});
        }}},
      // The reading half of look_at_image: the file read, decoded, made upright and scaled for the
      // request (the vision call itself needs the backend).
      {"look_at_image",
       {"png",
        [](const fs::path& file, const fs::path&, const fs::path&) {
          auto source = vision::read_image_file(file.string());
          if (!source) return;
          auto image = vision::fit_pixel_ceiling(std::move(source->image));
          (void)vision::encode_for_vision(image, source->prefer_png, 20u << 20);
        }}},
      {"list_directory", folder_tool("list_directory")},
      {"search_files", folder_tool("search_files", {{"contains", "что-то"}})},
      {"find_duplicates", folder_tool("find_duplicates")},
      {"run_command",
       {"folder",
        [](const fs::path&, const fs::path& folder, const fs::path&) {
          run_tool("run_command", {{"command", "ls -l"}, {"cwd", folder.string()}});
        }}},
      {"browser_upload", elsewhere("the in-app browser")},
      {"convert_document", elsewhere("LibreOffice and the office bridge")},
      {"convert_file", elsewhere("the external converters")},
      {"email_draft", elsewhere("a mail account")},
      {"email_send", elsewhere("a mail account")},
      {"open_file", elsewhere("the desktop's file opener")},
      {"open_folder", elsewhere("the desktop's file manager")},
      {"print_file", elsewhere("a printer")},
      {"video_render", elsewhere("the video runtime")},
      {"word_compare", elsewhere("the office bridge")},
  };
}

std::set<std::string> manifest_readers() {
  return nivora::test::manifest_tools_with_paths(NIVORA_TOOL_MANIFEST_FILE, "read");
}

TEST(ReaderMemoryTable, EveryReaderOfTheManifestHasACase) {
  const auto readers = manifest_readers();
  ASSERT_FALSE(readers.empty()) << "no tool manifest at " << NIVORA_TOOL_MANIFEST_FILE;
  const auto cases = reader_cases();
  for (const auto& tool : readers) EXPECT_TRUE(cases.contains(tool)) << tool << " reads a path and has no case here";
  for (const auto& [tool, reader] : cases)
    EXPECT_TRUE(readers.contains(tool)) << tool << " is no reader of the manifest";
}

class ReaderMemoryTest : public FileToolsTest {};

TEST_F(ReaderMemoryTest, NoReaderCallGrowsTheProcessBeyondTheBudget) {
  const fs::path folder = at("hostile");
  fs::create_directories(folder);
  std::map<std::string, std::map<Kind, fs::path>> files;
  for (const std::string type : {"xlsx", "ods", "docx", "zip", "png", "pdf", "txt", "csv"}) {
    files[type] = hostile_files(folder, type);
  }
  const auto readers = manifest_readers();
  for (const auto& [tool, reader] : reader_cases()) {
    if (!reader.call || !readers.contains(tool)) continue;
    // A folder reader gets the folder of every hostile file; a file reader each file of its type.
    std::vector<std::pair<std::string, fs::path>> inputs;
    if (reader.type == "folder") {
      inputs.emplace_back("the folder of hostile files", folder);
    } else {
      std::vector<std::string> types = reader.also;
      types.insert(types.begin(), reader.type);
      for (const auto& type : types)
        for (const auto& [kind, path] : files[type])
          inputs.emplace_back(std::string(kind_name(kind)) + " " + type, path);
    }
    for (const auto& [label, path] : inputs) {
      SCOPED_TRACE(tool + " on the " + label);
      const fs::path scratch = at("scratch-" + tool);
      fs::create_directories(scratch);
      const long grown = peak_growth_kib([&] { reader.call(path, folder, scratch); });
      ASSERT_GE(grown, 0) << "the call did not come back";
      EXPECT_LT(grown, kBudgetKiB) << (grown >> 10) << " MiB";
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    }
  }
}

}  // namespace
}  // namespace nivora::tools::testing
