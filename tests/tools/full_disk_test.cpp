// Every tool the manifest lists with a write path, run against a full disk: the call fails, the
// user's file keeps its bytes (or stays absent) and nothing half-written nor temporary is left beside it.
//
// The disk is a small tmpfs mounted in a mount namespace of this test process alone (a user
// namespace too when not run as root), filled up before each call. Where no namespace can be made,
// a file-size limit (RLIMIT_FSIZE) stands in for the full disk: writes past it fail as they would
// on a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>

#include "base/base64.hpp"
#include "base/staged_file.hpp"
#include "src/browser/browser_worker.hpp"
#include "src/core/app.hpp"
#include "src/integrations/connections/connections.hpp"
#include "src/integrations/mail/engine/session.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tests/core/test_app_context.hpp"
#include "tests/files/fixture.hpp"
#include "tests/mail/mail_servers.hpp"
#include "tests/pdf/pdf_maker.hpp"
#include "tests/tools/manifest_paths.hpp"
#include "tests/video/video_fixture.hpp"
#include "tools/paths.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::testing {
namespace {

namespace fs = std::filesystem;
using files::testing::FileToolsTest;

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the small disk is mounted; empty when the file-size limit stands in for it.
fs::path g_disk;

class SmallDisk : public ::testing::Environment {
 public:
  void SetUp() override {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(flags) != 0) return;
    if (uid != 0) {
      (void)write_text("/proc/self/setgroups", "deny");
      // The ids map to themselves: the programs the writers start (a mail server, a browser) see the
      // user they run as, not a root of the namespace.
      if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return;
      }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string folder = (fs::temp_directory_path() / "nivora-full-disk-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    if (::mount("nivora-full-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      ::rmdir(folder.c_str());
      return;
    }
    g_disk = folder;
  }
  void TearDown() override {
    if (g_disk.empty()) return;
    (void)::umount2(g_disk.c_str(), MNT_DETACH);
    ::rmdir(g_disk.c_str());
  }
};

const auto* const kSmallDisk = ::testing::AddGlobalTestEnvironment(new SmallDisk);

// Letters and digits that do not compress much, so every written format comes out larger than the room left.
std::string noise(std::size_t size, unsigned seed) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(seed);
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = (i % 64 == 63) ? ' ' : kAlphabet[random() % 62];
  return out;
}

// What a folder holds: names and contents, recursively.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    out[name] = entry.is_regular_file() ? get(entry.path()) : std::string("<folder>");
  }
  return out;
}

// The application, for the writers that need it: a mail account on the mail tests' Dovecot with a letter
// whose first attachment is larger than the room left, and the worker browser on a loopback site with a
// download of that size. Made on first use, gone after the test.
struct AppRig {
  platform::FakeShell shell;
  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  std::unique_ptr<App> app;
  std::uint32_t letter = 0;
  std::shared_ptr<browser::BrowserState> browser;
  std::unique_ptr<fake::FakeBackend> site;

  Json dispatch(const std::string& name, Json args) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    CommandReply reply = future.get();
    return reply ? *reply : Json{{"error", reply.error()}};
  }
  Json execute(const std::string& tool, const Json& args) {
    return dispatch("execute_tool",
                    Json{{"request", Json{{"name", tool}, {"args", args}, {"browser_session_id", "full-disk"}}}});
  }
};
std::unique_ptr<AppRig> g_app;

AppRig& app_rig() {
  if (g_app) return *g_app;
  g_app = std::make_unique<AppRig>();
  auto context = nivora::test::source_app_context();
  EXPECT_TRUE(context) << (context ? "" : context.error());
  EXPECT_TRUE(g_app->shell.build(shell_config(*context), {}, {}).has_value());
  PlatformServices services;
  services.secrets = g_app->secrets;
  g_app->app = std::make_unique<App>(std::move(*context), g_app->shell, LaunchFacts{false, {}}, services);
  register_tool_runtime(*g_app->app);
  connections::register_connections(*g_app->app);
  return *g_app;
}

std::string wrapped(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 76) out.append(text.substr(at, 76)).append("\r\n");
  return out;
}

AppRig& mail_rig(const std::string& attachment) {
  AppRig& rig = app_rig();
  if (rig.letter != 0) return rig;
  auto& servers = nivora::test::shared_mail_servers();
  EXPECT_EQ(servers.error, "");
  nivora::test::trust_test_ca(servers.certificates);
  const auto& user = nivora::test::kAnna;
  const Json connected = rig.dispatch("imap_connect", Json{{"provider", "custom"},
                                                           {"address", user.name},
                                                           {"password", user.password},
                                                           {"imapHost", "localhost"},
                                                           {"imapPort", servers.dovecot->port()},
                                                           {"smtpHost", "localhost"},
                                                           {"smtpPort", std::uint16_t{1}}});
  EXPECT_FALSE(connected.contains("error")) << connected.dump();
  const std::string letter =
      "From: ivan@example.test\r\nTo: " + user.name +
      "\r\nSubject: full disk\r\nMessage-ID: <full-disk@example.test>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nСм. вложение.\r\n"
      "--b1\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\nContent-Disposition: attachment; "
      "filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      wrapped(base::base64_encode(attachment)) + "--b1--\r\n";
  auto appended = servers.dovecot->append(user, "INBOX", letter);
  EXPECT_TRUE(appended) << (appended ? "" : appended.error());
  if (appended) rig.letter = *appended;
  return rig;
}

AppRig& browser_rig(const std::string& download) {
  AppRig& rig = app_rig();
  if (rig.browser) return rig;
  auto started = fake::FakeBackend::start();
  EXPECT_TRUE(started) << (started ? "" : started.error());
  rig.site = std::move(*started);
  rig.site->route("GET", "/page.html", [](const fake::FakeRequest&) {
    fake::FakeResponse page;
    page.content_type = "text/html; charset=utf-8";
    page.body = "<!doctype html><html><body><a id=\"file\" href=\"/file.bin\">Файл</a></body></html>";
    return page;
  });
  rig.site->route("GET", "/file.bin", [download](const fake::FakeRequest&) {
    fake::FakeResponse file;
    file.content_type = "application/octet-stream";
    file.headers = {{"Content-Disposition", "attachment; filename=\"file.bin\""}};
    file.body = download;
    return file;
  });
  browser::WorkerSetup setup;
  setup.script = fs::path(NIVORA_BINARY_DIR) / "scripts" / "browser-worker.mjs";
  rig.browser = std::make_shared<browser::BrowserState>(setup);
  rig.browser->apply(browser::BrowserSettings{browser::BrowserMode::isolated, std::nullopt});
  rig.app->states().manage(rig.browser);
  return rig;
}

void drop_app_rig() {
  if (!g_app) return;
  mail::mail_logout_all();
  g_app.reset();
}

class FullDiskTest : public FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    if (!g_disk.empty()) {
      disk_ = g_disk / ("case-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    } else {
      disk_ = root_ / "disk";
    }
    fs::create_directories(disk_);
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
  }
  void TearDown() override {
    release();
    drop_app_rig();
    std::error_code ignored;
    fs::remove_all(disk_, ignored);
    FileToolsTest::TearDown();
  }

  // Leaves about `room` bytes free on the disk.
  void fill(std::size_t room) {
    if (g_disk.empty()) {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
      limit.rlim_cur = room;
      limit.rlim_max = saved_limit_.rlim_max;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      limited_ = true;
      return;
    }
    filler_ = g_disk / ("filler-" + std::to_string(::getpid()));
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'x');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    for (std::size_t chunk = 4096; chunk > 0; chunk /= 2) {
      while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) size += static_cast<off_t>(chunk);
    }
    ASSERT_EQ(::ftruncate(fd, size > static_cast<off_t>(room) ? size - static_cast<off_t>(room) : 0), 0);
    ::close(fd);
  }
  void release() {
    if (limited_) {
      ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
      limited_ = false;
    }
    if (!filler_.empty()) {
      std::error_code ignored;
      fs::remove(filler_, ignored);
      filler_.clear();
    }
  }

  static inline int counter_ = 0;
  fs::path disk_;
  fs::path outside_;
  fs::path filler_;
  struct rlimit saved_limit_ {};
  bool limited_ = false;
};

// Through the registry the application serves, so the core's own writers run here too.
Json run_tool(const std::string& name, const Json& args) {
  const auto registry = core_tool_registry();
  if (registry->find(name) == nullptr) return Json{{"missing", name}};
  return registry->call(name, args).to_json();
}

Json ok_tool(const std::string& name, const Json& args) {
  Json reply = run_tool(name, args);
  EXPECT_FALSE(reply.contains("error")) << name << ": " << reply.dump();
  return reply;
}

// The video runtime the video writers render with: the video tests' fixture Node.js and stand-in
// renderer, set up once beside the test's outside folder (the one test that runs the writers). Its renders write videos
// larger than the room left.
void ensure_video_runtime(const fs::path& outside) {
  static std::unique_ptr<fake::FakeBackend> backend;
  static std::string error;
  if (!backend) {
    const fs::path runtime = outside.parent_path() / "video-runtime";
    ::setenv("NIVORA_VIDEO_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("NIVORA_FAKE_REMOTION_MP4_BYTES", std::to_string(300 * 1024).c_str(), 1);
    auto started = fake::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    const std::string archive = video::testing::tar_xz(video::testing::node_entries());
    fake::FakeResponse response;
    response.body = archive;
    response.content_type = "application/x-xz";
    backend->route("GET", "/dist/node.tar.xz", [response](const fake::FakeRequest&) { return response; });
    auto done = video::video_setup_from(
        video::RuntimeSource{backend->url("/dist/node.tar.xz"), video::testing::sha256_of(archive), false}, nullptr);
    if (!done) error = done.error();
  }
  ASSERT_EQ(error, "");
}

// Whether a program is installed: on the search path or in the system's own folders (dovecot is in sbin).
bool have_program(const std::string& name) {
  std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/usr/bin:/sbin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const std::string folder = folders.substr(at, end - at);
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// One writer of the manifest. `prepare` lays out the files it needs (before the disk fills) and gives
// its arguments; `may_succeed` for a writer that writes no content (a rename, a folder), whose success
// on a full disk `done` then checks. A writer that needs a program this machine may lack names it in
// `needs`: without it the case is skipped, and the reason printed.
struct WriterCase {
  std::function<Json(const fs::path& disk, const fs::path& outside)> prepare;
  std::function<void(const fs::path& disk, const Json& reply)> done = {};
  // How the call is made, when not through the registry alone (a writer that needs the application).
  std::function<Json(const std::string& tool, const Json& args)> run = {};
  std::vector<std::string> needs = {};
};

std::map<std::string, WriterCase> writer_cases() {
  const std::string big = noise(300 * 1024, 1);
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < 400; ++r) rows.push_back({noise(300, r + 10), noise(300, r + 1000)});
  const auto existing = [](const fs::path& path, const std::string& text) {
    put(path, text);
    return path;
  };
  const auto pdf = [] {
    pdf::testing::PdfSpec spec;
    for (int p = 0; p < 40; ++p) {
      pdf::testing::PageSpec page;
      for (int l = 0; l < 40; ++l) page.lines.push_back(noise(70, static_cast<unsigned>(p * 100 + l)));
      spec.pages.push_back(page);
    }
    return pdf::testing::make_pdf(spec);
  };
  return {
      {"write_file", {[=](const fs::path& disk, const fs::path&) {
         return Json{{"path", existing(disk / "a.txt", "старое").string()}, {"content", big}};
       }}},
      {"edit_file", {[=](const fs::path& disk, const fs::path&) {
         return Json{{"path", existing(disk / "a.txt", "старое").string()},
                     {"edits", {{{"old", "старое"}, {"new", big}}}},
                     {"output", (disk / "b.txt").string()}};
       }}},
      {"copy_file", {[=](const fs::path& disk, const fs::path& outside) {
         existing(disk / "a.txt", "старое");
         return Json{{"from", existing(outside / "big.txt", big).string()}, {"to", (disk / "a.txt").string()}};
       }}},
      // Across file systems: the source lies outside the small disk.
      {"move_file", {[=](const fs::path& disk, const fs::path& outside) {
         existing(disk / "a.txt", "старое");
         return Json{{"from", existing(outside / "big.txt", big).string()}, {"to", (disk / "a.txt").string()}};
       }}},
      {"create_archive", {[=](const fs::path& disk, const fs::path& outside) {
         existing(disk / "a.zip", "старое");
         return Json{{"destination", (disk / "a.zip").string()},
                     {"paths", {existing(outside / "big.txt", big).string()}}};
       }}},
      {"extract_archive", {[=](const fs::path& disk, const fs::path& outside) {
         existing(outside / "pack" / "a.txt", big);
         existing(outside / "pack" / "b.txt", big);
         ok_tool("create_archive",
                 {{"destination", (outside / "pack.zip").string()},
                  {"paths", {(outside / "pack" / "a.txt").string(), (outside / "pack" / "b.txt").string()}}});
         // One file the archive replaces, one it writes anew.
         existing(disk / "b.txt", "старое");
         return Json{{"path", (outside / "pack.zip").string()}, {"destination", disk.string()}};
       }}},
      {"restore_file_backup", {[=](const fs::path& disk, const fs::path&) {
         existing(disk / "a.txt", big);
         Json written = ok_tool("write_file", {{"path", (disk / "a.txt").string()}, {"content", "старое"}});
         return Json{{"path", (disk / "a.txt").string()}, {"backup_id", written["data"]["backup_id"]}};
       }}},
      {"create_xlsx", {[=](const fs::path& disk, const fs::path&) {
         existing(disk / "a.xlsx", "старое");
         return Json{{"path", (disk / "a.xlsx").string()}, {"sheets", {{{"name", "Лист1"}, {"rows", rows}}}}};
       }}},
      {"xlsx_edit", {[=](const fs::path& disk, const fs::path&) {
         ok_tool("create_xlsx", {{"path", (disk / "a.xlsx").string()}, {"sheets", {{{"name", "Лист1"}}}}});
         return Json{{"path", (disk / "a.xlsx").string()},
                     {"operations", {{{"op", "set_range"}, {"start", "A1"}, {"rows", rows}}}}};
       }}},
      {"csv_write", {[=](const fs::path& disk, const fs::path&) {
         existing(disk / "a.csv", "старое");
         return Json{{"path", (disk / "a.csv").string()}, {"rows", rows}};
       }}},
      {"create_docx", {[=](const fs::path& disk, const fs::path&) {
         existing(disk / "a.docx", "старое");
         return Json{{"path", (disk / "a.docx").string()}, {"paragraphs", {big}}};
       }}},
      {"docx_edit", {[=](const fs::path& disk, const fs::path&) {
         ok_tool("create_docx", {{"path", (disk / "a.docx").string()}, {"paragraphs", {"один"}}});
         return Json{{"path", (disk / "a.docx").string()},
                     {"operations", {{{"op", "append_paragraph"}, {"text", big}}}}};
       }}},
      {"pdf_pages", {[=](const fs::path& disk, const fs::path&) {
         existing(disk / "a.pdf", pdf());
         return Json{{"operation", "rotate"}, {"path", (disk / "a.pdf").string()}, {"angle", 90}};
       }}},
      // Writers of names and folders, not of content: they may succeed on a full disk, and then did
      // what was asked.
      {"rename_file",
       {[=](const fs::path& disk, const fs::path&) {
          return Json{{"path", existing(disk / "a.txt", "старое").string()}, {"new_name", "b.txt"}};
        },
        [](const fs::path& disk, const Json&) { EXPECT_EQ(get(disk / "b.txt"), "старое"); }}},
      {"batch_rename",
       {[=](const fs::path& disk, const fs::path&) {
          existing(disk / "a.txt", "старое");
          return Json{{"path", disk.string()}, {"find", "a"}, {"replace", "b"}, {"apply", true}};
        },
        [](const fs::path& disk, const Json&) { EXPECT_EQ(get(disk / "b.txt"), "старое"); }}},
      {"create_directory",
       {[=](const fs::path& disk, const fs::path&) {
          return Json{{"path", (disk / "new" / "inner").string()}};
        },
        [](const fs::path& disk, const Json&) { EXPECT_TRUE(fs::is_directory(disk / "new" / "inner")); }}},
      {"delete_file",
       {[=](const fs::path& disk, const fs::path&) {
          return Json{{"path", existing(disk / "a.txt", "старое").string()}};
        },
        [](const fs::path& disk, const Json&) { EXPECT_FALSE(fs::exists(disk / "a.txt")); }}},
      {"convert_document",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              existing(disk / "a.pdf", "старое");
              // 100 KB of text is a PDF of about 170 KB, past the 64 KB left, and lays out in a second.
              return Json{{"path", existing(outside / "big.txt", big.substr(0, 100 * 1024)).string()},
                          {"format", "pdf"},
                          {"output", (disk / "a.pdf").string()}};
            },
        .needs = {"soffice"}}},
      // A page printed by the browser in a folder of its own, then copied beside the output.
      {"convert_file",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              existing(disk / "a.pdf", "старое");
              return Json{
                  {"path", existing(outside / "a.html", "<html><body><p>" + big + "</p></body></html>").string()},
                  {"format", "pdf"},
                  {"output", disk.string()}};
            },
        .needs = {"soffice"}}},
      {"email_get_attachment",
       {.prepare =
            [=](const fs::path& disk, const fs::path&) {
              const auto& rig = mail_rig(big);
              existing(disk / "a.bin", "старое");
              return Json{{"id", std::to_string(rig.letter)}, {"index", 1}, {"destination", (disk / "a.bin").string()}};
            },
        .run = [](const std::string& tool, const Json& args) { return g_app->execute(tool, args); },
        .needs = {"dovecot"}}},
      // The worker browser never replaces a file: with one there it refuses, and a new one it saves whole.
      {"browser_download",
       {.prepare =
            [=](const fs::path& disk, const fs::path&) {
              auto& rig = browser_rig(big);
              // As root, Chromium runs only without its sandbox, which the worker allows a test run alone.
              if (::geteuid() == 0) ::setenv("NIVORA_E2E", "1", 1);
              const Json opened = rig.execute("browser_open", {{"url", rig.site->url("/page.html")}});
              if (::geteuid() == 0) ::unsetenv("NIVORA_E2E");
              EXPECT_FALSE(opened.contains("error")) << opened.dump();
              existing(disk / "a.bin", "старое");
              return Json{{"selector", "#file"}, {"destination", (disk / "a.bin").string()}};
            },
        .run = [](const std::string& tool, const Json& args) { return g_app->execute(tool, args); },
        .needs = {"node", "chromium"}}},
      // The live office tools: a document opened from outside the disk, saved onto it. Each case opens a
      // document of its own name, as the bridge keeps what it opened.
      {"word_save",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              const fs::path source = outside / (disk.filename().string() + ".docx");
              ok_tool("create_docx", {{"path", source.string()}, {"paragraphs", {big}}});
              ok_tool("word_read", {{"doc", source.string()}});
              existing(disk / "a.docx", "старое");
              return Json{{"doc", source.string()}, {"output", (disk / "a.docx").string()}};
            },
        .needs = {"soffice"}}},
      {"excel_save",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              const fs::path source = outside / (disk.filename().string() + ".xlsx");
              ok_tool("create_xlsx", {{"path", source.string()}, {"sheets", {{{"name", "Лист1"}, {"rows", rows}}}}});
              ok_tool("excel_read", {{"book", source.string()}});
              existing(disk / "a.xlsx", "старое");
              return Json{{"book", source.string()}, {"output", (disk / "a.xlsx").string()}};
            },
        .needs = {"soffice"}}},
      {"word_compare",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              const fs::path from = outside / (disk.filename().string() + "-1.docx");
              const fs::path to = outside / (disk.filename().string() + "-2.docx");
              ok_tool("create_docx", {{"path", from.string()}, {"paragraphs", {big}}});
              // The same long paragraph and one more: the comparison stays quick and its output large.
              ok_tool("create_docx", {{"path", to.string()}, {"paragraphs", {big, "Новый абзац."}}});
              existing(disk / "a.docx", "старое");
              return Json{{"from", from.string()},
                          {"to", to.string()},
                          {"keep_open", false},
                          {"output", (disk / "a.docx").string()}};
            },
        .needs = {"soffice"}}},
      // A project's few small files may fit where the room is left; then it is whole.
      {"video_project",
       {[=](const fs::path& disk, const fs::path&) {
          existing(disk / "a.txt", "старое");
          return Json{{"path", (disk / "project").string()}};
        },
        [](const fs::path& disk, const Json&) {
          EXPECT_TRUE(fs::is_regular_file(disk / "project" / "nivora-video.json"));
        }}},
      // Stills as small as the stand-in renderer's fit in 64 KB; then all of them are there.
      {"video_preview",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              ensure_video_runtime(outside);
              ok_tool("video_project", {{"path", (disk / "project").string()}});
              return Json{{"path", (disk / "project").string()}, {"frames", {0, 1, 2}}};
            },
        .done =
            [](const fs::path& disk, const Json& reply) {
              EXPECT_EQ(reply["data"]["stills"].size(), 3u) << reply.dump();
              for (const auto& still : reply["data"]["stills"])
                EXPECT_TRUE(fs::is_regular_file(still["path"].get<std::string>()));
              EXPECT_EQ(std::distance(fs::directory_iterator(disk / "project" / "out" / "stills"), {}), 3);
            },
        .needs = {"node"}}},
      {"video_render",
       {.prepare =
            [=](const fs::path& disk, const fs::path& outside) {
              ensure_video_runtime(outside);
              const fs::path project = outside / (disk.filename().string() + "-project");
              ok_tool("video_project", {{"path", project.string()}});
              existing(disk / "a.mp4", "старое");
              existing(disk / "a.jpg", "старое");
              return Json{{"path", project.string()}, {"output", (disk / "a.mp4").string()}};
            },
        .needs = {"node"}}},
  };
}

// The tools the manifest lists with a write path.
std::set<std::string> manifest_writers() {
  return nivora::test::manifest_tools_with_paths(NIVORA_TOOL_MANIFEST_FILE, "write");
}

// The write-path values of a call, as the manifest names them (a key, "key[]" or "key[].member").
std::vector<fs::path> write_path_values(const std::string& tool, const Json& args) {
  std::ifstream in(NIVORA_TOOL_MANIFEST_FILE);
  const Json manifest = Json::parse(in, nullptr, false);
  std::vector<fs::path> out;
  for (const auto& path : manifest["tools"][tool].value("paths", Json::array())) {
    if (path.value("use", "") != "write") continue;
    const std::string key = path.value("key", "");
    if (key.find('[') == std::string::npos) {
      if (args.contains(key) && args[key].is_string()) out.emplace_back(args[key].get<std::string>());
    } else if (const std::string list = key.substr(0, key.find('[')); args.contains(list) && args[list].is_array()) {
      for (const auto& item : args[list]) {
        if (item.is_string()) out.emplace_back(item.get<std::string>());
      }
    }
  }
  return out;
}

std::set<std::string> changed_names(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after) {
  std::set<std::string> changed;
  for (const auto& [name, bytes] : after) {
    if (auto it = before.find(name); it == before.end() || it->second != bytes) changed.insert(name);
  }
  for (const auto& [name, bytes] : before) {
    if (!after.contains(name)) changed.insert(name + " (gone)");
  }
  return changed;
}

TEST(FullDiskTable, EveryWriterOfTheManifestHasACase) {
  const auto writers = manifest_writers();
  ASSERT_FALSE(writers.empty()) << "no tool manifest at " << NIVORA_TOOL_MANIFEST_FILE;
  const auto cases = writer_cases();
  for (const auto& tool : writers) EXPECT_TRUE(cases.contains(tool)) << tool << " writes a path and has no case here";
  for (const auto& [tool, writer] : cases)
    EXPECT_TRUE(writers.contains(tool)) << tool << " is no writer of the manifest";
}

// Each writer twice: over the files its case lays out, and with every file its write paths name taken
// away first (the destination is new); each with 0 and 64 KB free.
TEST_F(FullDiskTest, EveryWriterFailsAndLeavesTheFolderAsItWas) {
  if (g_disk.empty()) std::printf("no mount namespace here: a file-size limit stands in for the full disk\n");
  const auto writers = manifest_writers();
  for (const std::size_t room : {std::size_t{0}, std::size_t{64 * 1024}}) {
    for (const bool fresh : {false, true}) {
      for (const auto& [tool, writer] : writer_cases()) {
        if (!writer.prepare || !writers.contains(tool)) continue;
        if (const auto missing = std::find_if_not(writer.needs.begin(), writer.needs.end(), have_program);
            missing != writer.needs.end()) {
          if (room == 0 && !fresh)
            std::printf("skipped %s: %s is not installed here\n", tool.c_str(), missing->c_str());
          continue;
        }
        SCOPED_TRACE(tool + " with " + std::to_string(room) + " bytes free" + (fresh ? ", new destination" : ""));
        const fs::path folder = disk_ / (tool + "-" + std::to_string(room) + (fresh ? "-new" : ""));
        fs::create_directories(folder);
        const Json args = writer.prepare(folder, outside_);
        if (fresh) {
          for (const auto& path : write_path_values(tool, args)) {
            if (path.native().starts_with(folder.native()) && fs::is_regular_file(fs::symlink_status(path)))
              fs::remove(path);
          }
        }
        const auto before = snapshot(folder);
        const auto sources = snapshot(outside_);
        fill(room);
        const Json reply = writer.run ? writer.run(tool, args) : run_tool(tool, args);
        release();
        if (writer.done && !reply.contains("error")) {
          writer.done(folder, reply);
          continue;
        }
        EXPECT_TRUE(reply.contains("error")) << reply.dump().substr(0, 300);
        EXPECT_TRUE(snapshot(outside_) == sources) << "a source changed";
        EXPECT_EQ(std::set<std::string>(), changed_names(before, snapshot(folder)));
      }
    }
  }
}

// A screenshot is no path the tool is given but a file of the application's data folder: on a full disk
// the worker browser's screenshot fails and leaves no part of a picture there.
TEST_F(FullDiskTest, AWorkerScreenshotOnAFullDiskLeavesNothingInTheScreenshotsFolder) {
  if (!have_program("node") || !have_program("chromium")) GTEST_SKIP() << "Node.js or Chromium is not installed here";
  auto started = fake::FakeBackend::start();
  ASSERT_TRUE(started) << started.error();
  auto site = std::move(*started);
  const std::string text = noise(40 * 1024, 11);
  site->route("GET", "/long.html", [text](const fake::FakeRequest&) {
    fake::FakeResponse page;
    page.content_type = "text/html; charset=utf-8";
    page.body = "<!doctype html><html><body style=\"font:14px monospace\"><p>" + text + "</p></body></html>";
    return page;
  });
  // The worker takes its screenshots folder from the data folder it starts with: one on the small disk.
  const std::string data = std::getenv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (disk_ / "data").c_str(), 1);
  if (::geteuid() == 0) ::setenv("NIVORA_E2E", "1", 1);
  browser::WorkerSetup setup;
  setup.script = fs::path(NIVORA_BINARY_DIR) / "scripts" / "browser-worker.mjs";
  browser::BrowserState worker(setup);
  worker.apply(browser::BrowserSettings{browser::BrowserMode::isolated, std::nullopt});
  const auto opened = worker.call("browser_open", Json{{"url", site->url("/long.html")}});
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::unsetenv("NIVORA_E2E");
  ASSERT_TRUE(opened) << opened.error();
  const fs::path shots = disk_ / "data" / "nivora" / "screenshots";
  for (const std::size_t room : {std::size_t{0}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(std::to_string(room) + " bytes free");
    fill(room);
    const auto shot = worker.call("browser_screenshot", Json{{"full_page", true}});
    release();
    EXPECT_FALSE(shot) << shot->dump();
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(disk_ / "data", ignored)) {
      if (entry.is_regular_file() && entry.path().string().find("screenshots") != std::string::npos)
        left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  // With room, the picture is there whole.
  const auto shot = worker.call("browser_screenshot", Json{{"full_page", true}});
  ASSERT_TRUE(shot) << shot.error();
  const std::string picture = get((*shot)["path"].get<std::string>());
  EXPECT_TRUE(picture.starts_with("\x89PNG\r\n"));
  EXPECT_TRUE(picture.ends_with(std::string("IEND\xAE\x42\x60\x82", 8)));
}

// The staged route itself, which every writer above takes: on the full disk it
// fails, the target stays as it was (or absent) and no temporary file is left.
TEST_F(FullDiskTest, TheStagedRouteLeavesTheTargetAsItWas) {
  const std::string big = noise(300 * 1024, 7);
  put(outside_ / "big.bin", big);
  for (const std::size_t room : {std::size_t{0}, std::size_t{64 * 1024}}) {
    for (const bool fresh : {false, true}) {
      SCOPED_TRACE(std::to_string(room) + " bytes free" + (fresh ? ", new target" : ""));
      const fs::path folder = disk_ / ("route-" + std::to_string(room) + (fresh ? "-new" : ""));
      fs::create_directories(folder);
      if (!fresh) {
        put(folder / "a.bin", "старое");
        put(folder / "b.bin", "старое");
        put(folder / "c.bin", "старое");
      }
      const auto before = snapshot(folder);
      fill(room);
      const auto written =
          base::write_staged_file(folder / "a.bin", [&](base::StagedFile& file) { return file.write(big); });
      const auto copied = base::copy_file_staged(outside_ / "big.bin", folder / "b.bin");
      const auto whole = write_whole_file(folder / "c.bin", big);
      release();
      EXPECT_FALSE(written.has_value());
      EXPECT_FALSE(copied.has_value());
      EXPECT_FALSE(whole.has_value());
      EXPECT_EQ(std::set<std::string>(), changed_names(before, snapshot(folder)));
    }
  }
}

}  // namespace
}  // namespace nivora::tools::testing
