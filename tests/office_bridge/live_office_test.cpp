// The live Word and Excel tools against a real LibreOffice: one bridge, started once, serves the whole file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/office_bridge/bridge.hpp"
#include "src/office_bridge/office_tools.hpp"
#include "tests/core_services/trace_log.hpp"
#include "tools/system/external_program.hpp"

namespace nivora::office_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs Python code with Debian's python3 (python-docx and openpyxl read what the tools wrote); its output.
std::string python(const std::string& code, const std::vector<std::string>& arguments = {}) {
  // With -c, Python puts "-c" itself into sys.argv[0], so the first entry of arguments reaches the
  // script as sys.argv[1].
  std::vector<std::string> argv{"-c", code};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto run = tools::system::run_external_program("/usr/bin/python3", argv, 60s, nullptr, [] { return true; });
  // The ASSERT macros need a function that returns void, so failures are only recorded here and
  // the helper goes on: a run that did not start gives an empty string, a non-zero exit still
  // gives what was printed.
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  return run->stdout_text;
}

// Walks /proc for the members of a process group and leaves out the leader, whose pid is the
// group's number. Called with the bridge child's pid, it gives the other members, so they can be
// stopped while the child keeps running.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; skipping entries such as /proc/meminfo keeps
    // std::stoi from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process that ended after it was listed makes getpgid return -1, which matches no group, so
    // it simply drops out.
    if (pid != group && ::getpgid(pid) == group) members.push_back(pid);
  }
  return members;
}

// Returns the rchar counter, which the kernel raises by the bytes a process gets from its read
// calls, pipes included. Growth between two calls shows that the process has taken something in. A
// file that cannot be read gives 0.
std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// The kernel ends each argument with a NUL, the last one too, so after the replacement a space
// follows each of them. The search for the end of the --workdir value relies on that. A process
// that is gone gives an empty text.
std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Takes the parent's pid from the stat file, which starts like "42 (name) S 7", here giving 7.
// Returns 0 when the file cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may itself hold spaces and parentheses, so the fields are counted from
  // the last closing one; the two characters skipped after it are the parenthesis and a space.
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The LibreOffice processes (soffice.bin) of a bridge child: those started with its work folder's profile.
std::vector<pid_t> office_processes(pid_t child) {
  // The work folder is known only from the child's own command line, so the child must still be
  // running here; once it has ended the text is empty and so is the list.
  const std::string line = command_line(child);
  const auto at = line.find("--workdir ");
  if (at == std::string::npos) return {};
  // The 10 is the length of "--workdir " with its space. For "--workdir /tmp/w --x" the cut starts
  // at "/tmp/w" and stops before the next space, so the folder's name must hold no spaces.
  const std::string workdir = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string text = command_line(pid);
    // The program name alone would also match a LibreOffice started by somebody else on the
    // machine; the profile path ties the process to this one child.
    if (text.find("soffice.bin") != std::string::npos && text.find(workdir + "/profile") != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

// Suite-wide state: root_ and bridge_ are static and shared by the tests, so a document one test
// leaves open is still open in the next. That is why each test works on files of its own names; a
// reused name could meet the earlier document.
class LiveOffice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the real name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/nivora-live-office-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // Built after XDG_DATA_HOME points under root_, so that code reading the variable from here on
    // keeps its data in the temporary folder and not in the home of whoever runs the tests.
    bridge_ = new Bridge(real_bridge_launch);
  }
  // The order matters: the bridge is shut down before its object is deleted, and the folder goes
  // last, when the bridge no longer works on documents in it.
  static void TearDownTestSuite() {
    bridge_->shutdown();
    delete bridge_;
    std::error_code ec;
    // With an error code given, a file that cannot be removed does not throw out of the teardown;
    // leftovers do not fail the suite.
    fs::remove_all(root_, ec);
  }

  // The lambda captures nothing and reads the static bridge_ at the moment of the call, so it is
  // valid from the suite's setup to its teardown.
  static BridgeCall call() {
    return [](std::string_view op, const Json& args) { return bridge_->call(op, args); };
  }
  // Builds a path under root_ without creating anything; the caller writes the file.
  static fs::path fixture(const std::string& name) { return root_ / name; }

  // Heading, paragraph, a 2 by 2 table with only its first row filled, closing paragraph. The Word
  // test counts paragraphs by this order, cells included, so a change here shifts its indices.
  static fs::path make_report(const std::string& name) {
    const fs::path path = fixture(name);
    python(
        "import docx, sys\n"
        "d = docx.Document()\n"
        "d.add_heading('Отчёт', 1)\n"
        "d.add_paragraph('Вводный абзац.')\n"
        "t = d.add_table(rows=2, cols=2)\n"
        "t.cell(0, 0).text = 'Итого'\n"
        "t.cell(0, 1).text = '{СУММА}'\n"
        "d.add_paragraph('Заключение.')\n"
        "d.save(sys.argv[1])\n",
        {path.string()});
    return path;
  }

  // One sheet with a header and three rows in A1:C4. The sums 10, 20 and 5 make 35, and "Север"
  // stands twice so that a pivot by region has something to add up: 10 + 5 = 15.
  static fs::path make_book(const std::string& name) {
    const fs::path path = fixture(name);
    python(
        "import openpyxl, sys\n"
        "wb = openpyxl.Workbook()\n"
        "ws = wb.active\n"
        "ws.title = 'Данные'\n"
        "for row in [('Регион', 'Товар', 'Сумма'), ('Север', 'A', 10), ('Юг', 'B', 20), ('Север', 'B', 5)]:\n"
        "    ws.append(row)\n"
        "wb.save(sys.argv[1])\n",
        {path.string()});
    return path;
  }

  static inline fs::path root_;
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline Bridge* bridge_ = nullptr;
};

// Takes one document through edit, read, second edit, save and PDF export. The steps build on each
// other: the read sees the unsaved state of the open document, and the second edit must come
// before the save to meet unsaved changes.
TEST_F(LiveOffice, WordEditsAreTrackedSavedAndReadBackByPythonDocx) {
  const fs::path report = make_report("report.docx");
  // The anchor is in lower case while the document has "Вводный", so the search has to ignore
  // case. The placeholder is given with its braces, exactly as it stands in the cell.
  const Json edit{{"doc", report.string()},
                  {"operations",
                   {{{"op", "insert_after"}, {"anchor_text", "вводный"}, {"text", "Новый абзац после вводного."}},
                    {{"op", "fill"}, {"values", {{"{СУММА}", "150 ₽"}}}},
                    {{"op", "append_heading"}, {"text", "Итоги"}, {"level", 12}}}}};
  auto edited = word_tool("word_edit", edit, call());
  ASSERT_TRUE(edited) << edited.error();
  const Json& result = edited->value;
  EXPECT_EQ(result["applied_count"], 3);
  // The level comes back as it was asked for, 12, and is not cut down to a smaller one.
  EXPECT_EQ(result["applied"][2], (Json{{"op", "append_heading"}, {"level", 12}}));
  EXPECT_TRUE(result["track_revisions"].get<bool>());
  EXPECT_TRUE(result.contains("backup_id"));  // the file on disk was copied before the change
  EXPECT_FALSE(result.contains("warning"));   // nothing was unsaved before the edit

  // The open document is found by its bare name, without folder or extension.
  auto read = word_tool("word_read", Json{{"doc", "report"}}, call());
  ASSERT_TRUE(read) << read.error();
  // Counted from 0: heading, introduction, inserted paragraph, then the table's cells. Index 3 is
  // "Итого" and index 4 the filled cell, hence in_table there.
  EXPECT_EQ(read->value["paragraphs"][2]["text"], "Новый абзац после вводного.");
  EXPECT_EQ(read->value["paragraphs"][4]["in_table"], true);

  // A second edit now finds unsaved changes (the agent's own, but Word cannot tell whose).
  auto again = word_tool(
      "word_edit",
      Json{{"doc", "report.docx"}, {"operations", {{{"op", "replace"}, {"find", "Заключение"}, {"replace", "Вывод"}}}}},
      call());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->value["warning"],
            "До правки в документе уже были несохранённые изменения пользователя: копия файла их не содержит");

  // No output is given, so the save goes over the original file; that is why the path is the
  // report's own and a backup is expected.
  auto saved = word_tool("word_save", Json{{"doc", "report.docx"}}, call());
  ASSERT_TRUE(saved) << saved.error();
  // A hard stop, because the next lines look into the file entry.
  ASSERT_TRUE(saved->file);
  EXPECT_EQ(saved->file->path, report.string());
  EXPECT_EQ(saved->file->kind, "docx");
  EXPECT_TRUE(saved->value.contains("backup_id"));

  // python-docx reads the paragraphs and the table; the inserted text sits in tracked insertions.
  const std::string text = python(
      "import docx, sys\n"
      "W = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\n"
      "d = docx.Document(sys.argv[1])\n"
      "def shown(e): return ''.join(t.text or '' for t in e.iter(W + 't'))\n"
      "print('|'.join(shown(p._p) for p in d.paragraphs))\n"
      "print('|'.join(shown(c._tc) for c in d.tables[0].rows[0].cells))\n"
      "print(sorted({i.get(W + 'author') for i in d.element.body.iter(W + 'ins')}))\n",
      {report.string()});
  // The script joins the w:t elements itself because the text property of a python-docx paragraph
  // passes over runs inside tracked insertions. Deleted text is kept in w:delText elements, so it
  // does not show up in these strings.
  EXPECT_NE(text.find("Вводный абзац.|Новый абзац после вводного."), std::string::npos) << text;
  EXPECT_NE(text.find("Итого|150 ₽"), std::string::npos)
      << text;  // the placeholder stays only as a tracked deletion
  // The bars on both sides show a paragraph of exactly this text: the old word is gone from the
  // visible text, and the appended heading follows.
  EXPECT_NE(text.find("|Вывод.|"), std::string::npos) << text;
  EXPECT_NE(text.find("Итоги"), std::string::npos) << text;
  // The script prints the sorted set of authors, so a list with one name means that the insertions
  // found share that author.
  EXPECT_NE(text.find("['НИВОРА']"), std::string::npos) << text;

  // The format is given in capitals and is still accepted. The export reads the same open
  // document, so the inserted paragraph must be in the PDF's text.
  auto pdf = word_tool("word_save", Json{{"doc", "report.docx"}, {"format", "PDF"}}, call());
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(pdf->file->kind, "pdf");
  auto pdftext =
      tools::system::run_external_program("pdftotext", {pdf->file->path, "-"}, 60s, nullptr, [] { return true; });
  ASSERT_TRUE(pdftext);
  EXPECT_NE(pdftext->stdout_text.find("Новый абзац после вводного."), std::string::npos);
}

// One workbook goes through formulas, pivot, chart, save, CSV export and close. Nothing is saved
// before the pivot, which is what makes its warning appear.
TEST_F(LiveOffice, ExcelFormulaPivotAndChartAreSavedAndFoundByOpenpyxl) {
  const fs::path book = make_book("sales.xlsx");
  // Formulas are given the Russian way, with local function names and semicolons, once with the
  // leading equals sign and once without. The set_range block is one column of two rows, so it
  // fills E1 and E2.
  const Json apply{
      {"book", book.string()},
      {"operations",
       {{{"op", "set_range"}, {"sheet", "Данные"}, {"start", "E1"}, {"rows", {{"Итого"}, {"=СУММ(C2:C4)"}}}},
        {{"op", "set_cell"}, {"cell", "F2"}, {"formula", "ЕСЛИ(C2>5;\"много\";\"мало\")"}}}}};
  auto applied = excel_tool("excel_apply", apply, call());
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->value["applied"], 2);

  auto read = excel_tool("excel_read", Json{{"book", "sales"}, {"range", "E1:F2"}, {"formulas", true}}, call());
  ASSERT_TRUE(read) << read.error();
  // F1 was never filled and reads as null; E2 is 10 + 20 + 5 = 35, and F2 says "много" because C2
  // holds 10, more than 5. The second row starts with a number, so the Json braces build an array
  // of rows.
  EXPECT_EQ(read->value["rows"], (Json{{"Итого", nullptr}, {35, "много"}}));
  // Here both inner pairs start with a string, so the same braces build an object from cell to
  // formula. The formulas come back with English names and commas.
  EXPECT_EQ(read->value["formulas"], (Json{{"E2", "=SUM(C2:C4)"}, {"F2", "=IF(C2>5,\"много\",\"мало\")"}}));

  auto pivot = excel_tool(
      "excel_pivot",
      Json{
          {"book", "sales.xlsx"}, {"sheet", "Данные"}, {"range", "A1:C4"}, {"rows", {"Регион"}}, {"values", {"Сумма"}}},
      call());
  ASSERT_TRUE(pivot) << pivot.error();
  // The request names no sheet for the result, so this is the default name; later checks look the
  // pivot up under it.
  EXPECT_EQ(pivot->value["sheet"], "Сводная");
  // Row 0 is passed over; this row adds the two "Север" lines, 10 and 5.
  EXPECT_EQ(pivot->value["preview"][1], (Json{"Север", 15}));
  EXPECT_EQ(pivot->value["warning"],
            "До правки в книге уже были несохранённые изменения пользователя: копия файла их не содержит");

  auto chart =
      excel_tool("excel_chart",
                 Json{{"book", "sales.xlsx"}, {"sheet", "Данные"}, {"range", "A1:C4"}, {"title", "Продажи"}}, call());
  ASSERT_TRUE(chart) << chart.error();
  // The request leaves the type out, so a column chart is the default.
  EXPECT_EQ(chart->value["type"], "column");
  EXPECT_EQ(chart->value["title"], "Продажи");

  auto saved = excel_tool("excel_save", Json{{"book", "sales.xlsx"}}, call());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->file->kind, "xlsx");
  // The file is loaded twice because openpyxl gives either formulas or stored values. It does not
  // calculate, so the 35 of data_only must have been written by the save.
  const std::string found = python(
      "import openpyxl, sys\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "ws = wb['Данные']\n"
      "print(ws['E2'].value, ws['F2'].value, wb.sheetnames)\n"
      "print('charts', len(ws._charts), 'pivots', len(wb['Сводная']._pivots))\n"
      "print('cached', openpyxl.load_workbook(sys.argv[1], data_only=True)['Данные']['E2'].value)\n",
      {book.string()});
  EXPECT_NE(found.find("=SUM(C2:C4) =IF(C2>5,\"много\",\"мало\") ['Данные', 'Сводная']"), std::string::npos) << found;
  EXPECT_NE(found.find("charts 1 pivots 1"), std::string::npos) << found;
  EXPECT_NE(found.find("cached 35"), std::string::npos) << found;

  auto csv = excel_tool("excel_save", Json{{"book", "sales.xlsx"}, {"format", "csv"}, {"sheet", "Данные"}}, call());
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(csv->file->kind, "file");
  // Record 1 is sheet row 2. The data ends in column C and the formulas start in E, so column D
  // gives the empty field; the formulas are exported as their results.
  const std::string rows =
      python("import csv, sys\nprint(list(csv.reader(open(sys.argv[1], encoding='utf-8')))[1])\n", {csv->file->path});
  EXPECT_NE(rows.find("['Север', 'A', '10', '', '35', 'много']"), std::string::npos) << rows;

  auto refused = excel_tool("excel_save", Json{{"book", "sales.xlsx"}, {"format", "ods"}}, call());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Формат «ods» не поддерживается: xlsx, pdf или csv");

  auto closed = excel_tool("excel_close", Json{{"book", "sales.xlsx"}}, call());
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->value.contains("backup_id"));  // the save of the close replaced a backed-up file
  // Zero holds only if no other workbook is open in the shared bridge. The test defined before
  // this one opens a Word document only, while later ones leave workbooks open, so moving this
  // test down would change the count.
  EXPECT_EQ(closed->value["books_left"], 0);
}

// Freezes LibreOffice so that a call hangs inside the bridge child, kills the whole group, and
// expects the same call to succeed through a new child.
TEST_F(LiveOffice, ABridgeKilledMidCallIsReplacedAndTheBookOpenedAgain) {
  const fs::path book = make_book("killed.xlsx");
  // The first read starts the child and opens the book, so the later call meets a running bridge.
  ASSERT_TRUE(excel_tool("excel_read", Json{{"book", book.string()}}, call()));
  const auto child = bridge_->child_pid();
  ASSERT_TRUE(child);
  // LibreOffice stopped, the bridge child takes the next request and waits in it for an answer.
  for (pid_t member : group_members(*child)) ::kill(member, SIGSTOP);
  // Taken before the caller thread starts; otherwise the request could already be counted and the
  // wait below would see no growth.
  const auto before = bytes_read(*child);
  // Starts as an error, so that a thread that never stored a reply cannot pass for a success.
  std::expected<OfficeResult, std::string> reply = std::unexpected(std::string("not run"));
  // The call blocks while LibreOffice is stopped, so it runs in its own thread. It writes reply by
  // reference; the test reads reply only after the join.
  std::thread caller([&] { reply = excel_tool("excel_read", Json{{"book", book.string()}}, call()); });
  // Waits at most 10000 steps of 1 ms, roughly ten seconds, for the child to read something.
  for (int i = 0; i < 10000 && bytes_read(*child) == before; ++i) std::this_thread::sleep_for(1ms);
  // Not an ASSERT: returning here would destroy a joinable std::thread, which terminates the
  // program, and would leave the group stopped.
  EXPECT_NE(bytes_read(*child), before);  // the request was read: the kill comes in the middle of the call
  ::kill(-*child, SIGKILL);
  // The kill above uses the negative pid and so reaches the whole group; SIGKILL also ends stopped
  // processes.
  caller.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value["rows"][1], (Json{"Север", "A", 10}));
  // A different pid shows that the answer came through a replacement child.
  EXPECT_NE(bridge_->child_pid(), child);
}

TEST_F(LiveOffice, TwoRevisionsAreComparedIntoAThirdDocument) {
  const fs::path old_revision = fixture("Договор.docx");
  const fs::path new_revision = fixture("Договор-2.docx");
  // The script takes the paragraph's text as its second argument, so the two revisions differ in
  // one number only.
  const std::string make = "import docx, sys\nd = docx.Document()\nd.add_paragraph(sys.argv[2])\nd.save(sys.argv[1])\n";
  python(make, {old_revision.string(), "Цена 100 рублей"});
  python(make, {new_revision.string(), "Цена 200 рублей"});
  // The output is aimed at one of the two inputs and must be refused; the comparison after it
  // needs both files intact.
  auto same = word_tool(
      "word_compare",
      Json{{"from", old_revision.string()}, {"to", new_revision.string()}, {"output", new_revision.string()}}, call());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "output совпадает с одной из сравниваемых редакций: результат сравнения — отдельный файл");
  auto compared =
      word_tool("word_compare",
                Json{{"from", old_revision.string()}, {"to", new_revision.string()}, {"keep_open", false}}, call());
  ASSERT_TRUE(compared) << compared.error();
  // With no output given, the name is built from the newer revision and put beside it.
  EXPECT_EQ(compared->file->path, fixture("Договор-2_сравнение.docx").string());
  // The change is counted by whole words: 100 to 200 is one deletion and one insertion, though
  // only one digit differs.
  EXPECT_EQ(compared->value["inserted"], 1);
  EXPECT_EQ(compared->value["deleted"], 1);
  EXPECT_EQ(compared->value["changes"],
            (Json{{{"kind", "insert"}, {"text", "200"}}, {{"kind", "delete"}, {"text", "100"}}}));
  const std::string authors = python(
      "import docx, sys\nW = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\n"
      "d = docx.Document(sys.argv[1])\nprint(sorted({e.get(W + 'author') for e in d.element.body.iter(W + 'ins')}))\n",
      {compared->file->path});
  EXPECT_NE(authors.find("['НИВОРА']"), std::string::npos) << authors;
}

TEST_F(LiveOffice, ADamagedDocumentIsAClearErrorAndLeavesTheBridgeWorking) {
  const fs::path broken = fixture("broken.docx");
  // The space after \x04 also ends the hex escape, so the following letters stay text.
  std::ofstream(broken, std::ios::binary) << "PK\x03\x04 not really a package";
  auto read = word_tool("word_read", Json{{"doc", broken.string()}}, call());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Файл «" + broken.string() + "» не открылся в LibreOffice")) << read.error();
  // Noise behind a package header opens in LibreOffice as plain text: a document of random characters.
  const fs::path noise = fixture("noise.docx");
  // The fixed seed gives the same bytes in each run.
  python("import random, sys\nrandom.seed(1)\nopen(sys.argv[1], 'wb').write(b'PK' + random.randbytes(30000))\n",
         {noise.string()});
  auto noise_read = word_tool("word_read", Json{{"doc", noise.string()}}, call());
  ASSERT_FALSE(noise_read);
  // Compared in full, since for this file the message must also name the expected format.
  EXPECT_EQ(noise_read.error(),
            "Файл «" + noise.string() + "» не открылся в LibreOffice: он повреждён или это не файл формата docx");
  // Beside its text the error carries a kind, so callers can tell a damaged file from a missing
  // one without reading the Russian message.
  EXPECT_EQ(noise_read.error().kind(), base::FailureKind::parse);
  // A document named that is neither open nor a file: not found, by the bridge's code.
  auto missing = word_tool("word_read", Json{{"doc", "нет такого документа"}}, call());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::FailureKind::not_found) << missing.error();
  // Asked last: after three failed reads the bridge must still answer and report itself running.
  auto docs = word_tool("word_open_docs", Json::object(), call());
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(docs->value["running"], true);
}

// LibreOffice dying under a call (a text file of noise makes it crash as it reads it): the call says so, the
// next one gets a fresh LibreOffice, the dead one leaves no process behind, and its lock beside the book it
// held does not keep that book from opening again.
TEST_F(LiveOffice, ALibreOfficeThatDiesUnderACallIsReplacedAndLeavesNoOrphanNorLock) {
  // The book is opened before the crash so that the dying LibreOffice leaves a lock on it.
  const fs::path book = make_book("held.xlsx");
  ASSERT_TRUE(excel_tool("excel_read", Json{{"book", book.string()}}, call()));
  EXPECT_TRUE(fs::exists(root_ / ".~lock.held.xlsx#"));  // LibreOffice holds the book for editing
  const fs::path noise = fixture("noise.txt");
  // The seed and length are those of noise.docx in the test before; only the extension differs,
  // and it decides whether the file is refused or brings LibreOffice down.
  python("import random, sys\nrandom.seed(1)\nopen(sys.argv[1], 'wb').write(b'PK' + random.randbytes(30000))\n",
         {noise.string()});
  auto crashed = word_tool("word_read", Json{{"doc", noise.string()}}, call());
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().starts_with("LibreOffice моста завершился аварийно")) << crashed.error();

  auto again = excel_tool("excel_read", Json{{"book", book.string()}}, call());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->value["rows"][1], (Json{"Север", "A", 10}));
  // Asked for after the crash, since the pid is needed for the child that serves now.
  const auto child = bridge_->child_pid();
  ASSERT_TRUE(child);
  const auto offices = office_processes(*child);
  ASSERT_EQ(offices.size(), 1u);  // the fresh one; the crashed one is gone
  // Being in the child's group means that a signal to the group also reaches LibreOffice.
  EXPECT_EQ(::getpgid(offices[0]), *child);
  // A process whose parent has ended is commonly handed to process 1, so a parent of 1 would mark
  // an orphan.
  EXPECT_NE(parent_of(offices[0]), 1);

  // Killed between calls: the next call tells of it, the one after opens the book again.
  ::kill(offices[0], SIGKILL);
  auto told = excel_tool("excel_read", Json{{"book", book.string()}}, call());
  // Success is accepted too; only the wording is fixed for the case that the call does report the
  // death.
  if (!told) {
    EXPECT_TRUE(told.error().starts_with("LibreOffice моста завершился аварийно")) << told.error();
  }
  auto reopened = excel_tool("excel_read", Json{{"book", book.string()}}, call());
  ASSERT_TRUE(reopened) << reopened.error();
}

TEST_F(LiveOffice, ABridgeEndedAfterItsLibreOfficeWasKilledLeavesNoLockBesideTheBook) {
  const fs::path book = make_book("left.xlsx");
  // A bridge of its own, as this test shuts it down; the suite's shared one must stay usable for
  // the tests that follow.
  Bridge own(real_bridge_launch);
  // Holds own by reference, so it must not be used after own goes out of scope.
  const BridgeCall own_call = [&own](std::string_view op, const Json& args) { return own.call(op, args); };
  ASSERT_TRUE(excel_tool("excel_read", Json{{"book", book.string()}}, own_call));
  const fs::path lock = root_ / ".~lock.left.xlsx#";
  ASSERT_TRUE(fs::exists(lock));
  const auto child = own.child_pid();
  ASSERT_TRUE(child);
  // Read while the child lives: after the shutdown its /proc entry is gone, and with it the only
  // source of the work folder's path.
  const std::string line = command_line(*child);
  const std::string workdir = line.substr(line.find("--workdir ") + 10,
                                          line.find(' ', line.find("--workdir ") + 10) - line.find("--workdir ") - 10);
  // Killed with SIGKILL, LibreOffice cannot remove its own lock, so the bridge has to do it on its
  // way out.
  for (pid_t office : office_processes(*child)) ::kill(office, SIGKILL);
  own.shutdown();
  // The child removes its work folder last, as it ends.
  for (int i = 0; i < 3000 && fs::exists(workdir); ++i) std::this_thread::sleep_for(10ms);
  // A hard stop: the lock is worth checking only once the child has finished cleaning up. The wait
  // above lasts at most 3000 steps of 10 ms, about half a minute.
  ASSERT_FALSE(fs::exists(workdir));
  EXPECT_FALSE(fs::exists(lock));
}

// A save names the file the document came from (what the saved content was read from), a save under
// another name leaves the first file as it was and the document linked to the new one, and a save in
// place marks the document saved; no hidden folder nor lock is left beside the new file.
TEST_F(LiveOffice, ASaveNamesItsDocumentsFileAndASaveAsTakesUpTheNewOne) {
  const fs::path report = make_report("source.docx");
  // The bytes are kept as hex text, so they pass through stdout unchanged and any later difference
  // in the file shows.
  const std::string before = python("import sys\nprint(open(sys.argv[1], 'rb').read().hex())\n", {report.string()});
  ASSERT_TRUE(word_tool(
      "word_edit",
      Json{{"doc", report.string()}, {"operations", {{{"op", "append_paragraph"}, {"text", "Дописано агентом"}}}}},
      call()));
  const fs::path copy = fixture("копии") / "копия.docx";
  fs::create_directories(copy.parent_path());
  auto saved = word_tool("word_save", Json{{"doc", "source.docx"}, {"output", copy.string()}}, call());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->value["read_from"], Json::array({report.string()}));
  EXPECT_FALSE(saved->value.contains("staged"));
  EXPECT_EQ(python("import sys\nprint(open(sys.argv[1], 'rb').read().hex())\n", {report.string()}), before);
  // Reads the document's XML straight out of the package, so the check does not depend on how
  // python-docx treats tracked insertions.
  EXPECT_NE(python("import zipfile, sys\nprint(zipfile.ZipFile(sys.argv[1]).read('word/document.xml').decode())\n",
                   {copy.string()})
                .find("Дописано агентом"),
            std::string::npos);
  // The document's lock now stands beside the new file, as it is open from there; nothing else does.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(copy.parent_path())) beside.push_back(entry.path().filename());
  // A directory is listed in no fixed order; sorting makes the comparison stable, with the dot of
  // the lock's name first.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".~lock.копия.docx#", "копия.docx"}));

  auto docs = word_tool("word_open_docs", Json::object(), call());
  ASSERT_TRUE(docs) << docs.error();
  const std::string listed = docs->value["docs"].dump();
  EXPECT_NE(listed.find("копия.docx"), std::string::npos) << listed;
  // The first name must be gone: the document is now tied to the copy, so a further save without
  // output goes there.
  EXPECT_EQ(listed.find("source.docx"), std::string::npos) << listed;

  auto in_place = word_tool("word_save", Json{{"doc", "копия.docx"}}, call());
  ASSERT_TRUE(in_place) << in_place.error();
  // The source is now the copy, which shows that the link moved and not only the listed name.
  EXPECT_EQ(in_place->value["read_from"], Json::array({copy.string()}));
  EXPECT_EQ(in_place->value["saved_flag"], true);

  const fs::path book = make_book("source.xlsx");
  // The book was not opened before, so the save is given a path and opens it itself.
  auto sheet = excel_tool("excel_save", Json{{"book", book.string()}}, call());
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->value["read_from"], Json::array({book.string()}));
  EXPECT_EQ(sheet->value["saved_flag"], true);

  // A CSV book saved in place keeps the delimiter and the character set it was read with.
  const fs::path csv = fixture("счета.csv");
  // Semicolons, CRLF line ends and a Cyrillic code page: none of these are the comma and UTF-8
  // used for the CSV export above, so falling back to those would show.
  python("import sys\nopen(sys.argv[1], 'wb').write('Имя;Сумма\\r\\nАнна;10\\r\\n'.encode('cp1251'))\n",
         {csv.string()});
  ASSERT_TRUE(excel_tool(
      "excel_apply",
      Json{{"book", csv.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "B2"}, {"value", 25}}}}}, call()));
  ASSERT_TRUE(excel_tool("excel_save", Json{{"book", csv.string()}}, call()));
  // Read back with the original encoding and delimiter and compared whole. Only the 10 in B2 has
  // become 25.
  EXPECT_EQ(python("import csv, sys\nprint(list(csv.reader(open(sys.argv[1], encoding='cp1251', newline=''), "
                   "delimiter=';')))\n",
                   {csv.string()}),
            "[['Имя', 'Сумма'], ['Анна', '25']]\n");
}

TEST_F(LiveOffice, AnAppendAfterAClosingTableGoesBelowItAndAFailedOperationIsTakenBack) {
  const fs::path path = fixture("table-last.docx");
  // The body ends with the table, with no paragraph after it, so an append has no closing
  // paragraph to follow.
  python(
      "import docx, sys\nd = docx.Document()\nd.add_paragraph('Начало')\nt = d.add_table(rows=1, cols=2)\n"
      "t.cell(0, 0).text = 'А'\nt.cell(0, 1).text = 'Б'\nd.save(sys.argv[1])\n",
      {path.string()});
  // The first operation is valid, the second names a style the document lacks. One request thus
  // shows both what stays and what is undone.
  auto edited = word_tool(
      "word_edit",
      Json{{"doc", path.string()},
           {"operations",
            {{{"op", "append_paragraph"}, {"text", "После таблицы"}},
             {{"op", "insert_after"}, {"anchor_text", "Начало"}, {"text", "Лишний"}, {"style", "Нет такого"}}}}},
      call());
  ASSERT_FALSE(edited);
  // The message counts operations from 1 and says how many were done before the failure; those are
  // not rolled back.
  EXPECT_EQ(edited.error(),
            "Операция 2 из 2 (insert_after) не выполнена: Стиля «Нет такого» в документе нет. Выполнено до неё: 1");
  ASSERT_TRUE(word_tool("word_save", Json{{"doc", path.string()}}, call()));
  // Lists the direct children of the body with their tags, so the order of paragraph and table can
  // be seen, then counts the insertions inside the table and in the whole body.
  const std::string body = python(
      "import docx, sys\nW = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\n"
      "d = docx.Document(sys.argv[1])\n"
      "print([(e.tag.split('}')[1], ''.join(t.text or '' for t in e.iter(W + 't'))) for e in d.element.body])\n"
      "print(len(list(d.tables[0]._tbl.iter(W + 'ins'))), len(list(d.element.body.iter(W + 'ins'))))\n",
      {path.string()});
  // The appended paragraph stands below the table, and "Лишний" of the failed operation is
  // nowhere.
  EXPECT_NE(body.find("[('p', 'Начало'), ('tbl', 'АБ'), ('p', 'После таблицы'), ('sectPr', '')]"), std::string::npos)
      << body;
  EXPECT_NE(body.find("\n0 1\n"), std::string::npos) << body;  // one tracked insertion, none in the table
}

// The bridge's LibreOffice reaches no address: a page it is asked to open fetches none of what it links.
TEST_F(LiveOffice, TheBridgesLibreOfficeReachesNoAddress) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one; getsockname below reads back which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into this queue without an accept, so an attempt made during
  // the read would still be found afterwards.
  ASSERT_EQ(::listen(listener, 64), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const fs::path page = fixture("linked.html");
  std::ofstream(page) << "<html><head><link rel=\"stylesheet\" href=\"" << origin
                      << "/style.css\"></head><body><h1>Page</h1><img src=\"" << origin << "/img.png\"></body></html>";
  (void)word_tool("word_read", Json{{"doc", page.string()}}, call());  // opened, whatever it then says
  EXPECT_TRUE(word_tool("word_open_docs", Json::object(), call()));    // and the bridge still answers
  const int connection = ::accept(listener, nullptr, nullptr);
  // A negative result means that the queue was empty.
  EXPECT_LT(connection, 0) << "LibreOffice reached the listener";
  if (connection >= 0) ::close(connection);
  ::close(listener);
}

TEST_F(LiveOffice, APivotValueWithACaptionIsNamedSo) {
  const fs::path book = make_book("captions.xlsx");
  // Both values use the same field, so without captions only the function would tell them apart.
  auto pivot = excel_tool("excel_pivot",
                          Json{{"book", book.string()},
                               {"sheet", "Данные"},
                               {"range", "A1:C4"},
                               {"rows", {"Регион"}},
                               {"values",
                                {{{"field", "Сумма"}, {"func", "sum"}, {"caption", "Выручка"}},
                                 {{"field", "Сумма"}, {"func", "count"}, {"caption", "Сделок"}}}}},
                          call());
  ASSERT_TRUE(pivot) << pivot.error();
  // Two plain strings in braces make a Json array, in the order the values were requested.
  EXPECT_EQ(pivot->value["data_fields"], (Json{"Выручка", "Сделок"}));
  ASSERT_TRUE(excel_tool("excel_save", Json{{"book", book.string()}}, call()));
  // Reads the names from the saved file, so the captions must be stored in the pivot itself and
  // not just repeated in the reply.
  const std::string names = python(
      "import openpyxl, sys\nwb = openpyxl.load_workbook(sys.argv[1])\n"
      "print([f.name for f in wb['Сводная']._pivots[0].dataFields])\n",
      {book.string()});
  EXPECT_NE(names.find("['Выручка', 'Сделок']"), std::string::npos) << names;
}

}  // namespace
}  // namespace nivora::office_bridge
