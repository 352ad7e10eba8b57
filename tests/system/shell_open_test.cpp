// The opening commands and the core's system tools through the real command layer and execute_tool,
// with a recording opener, lp and xdg-mime on PATH and a fake file manager on a private session bus.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <future>

#include "src/core/app.hpp"
#include "src/platform/fake/fake_app_chooser.hpp"
#include "src/platform/fake/fake_clipboard_files.hpp"
#include "src/platform/fake/fake_clipboard_text.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/platform/fake/fake_window_system.hpp"
#include "src/shell_open/opener.hpp"
#include "src/shell_open/tools.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "system_fixture.hpp"
#include "tests/core/test_config.hpp"
#include "tools/system/program_locator.hpp"

namespace nivora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::write_script;

// Runs the opening commands and system tools through a real App built from the repository's config
// files. The chooser, clipboard, windows and shell are fakes that tests script and inspect, while
// desktop entries and the file manager call go through the real GIO and D-Bus code. Programs are
// replaced by small scripts in bin that write their arguments to files under root, so a test makes
// a call, then reads the file to learn what was really started. Programs that are started and left
// running are polled for with eventually. FakeFileManager supplies a private session bus for the
// test that shows a file in its folder.
class ShellOpen : public test::SystemTest {
 protected:
  // The base set-up comes first, because root and bin are used right after it. XDG_DATA_HOME
  // points below root, so menu entries written by a test under data/applications belong to the
  // user's menu.
  void SetUp() override {
    SystemTest::SetUp();
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" >> " + (root / "opened").string() + "; exit $(cat " +
                                       (root / "status").string() + " 2>/dev/null || echo 0)");
    app_json = nivora::test::read_text(nivora::test::source_dir() / "config/app.json");
    commands_json = nivora::test::read_text(nivora::test::source_dir() / "config/commands.json");
    caps_json = nivora::test::read_text(nivora::test::source_dir() / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json, commands_json, caps_json};
    auto context = generate_app_context(bundle);
    // The assertion ends SetUp before the failed result would be dereferenced below.
    ASSERT_TRUE(context.has_value()) << context.error();
    // The shell takes its configuration from the context, so it has to be built before the context
    // is moved into the App.
    ASSERT_TRUE(shell.build(shell_config(*context), {}, {}).has_value());
    PlatformServices services;
    services.app_chooser = chooser;
    services.clipboard_text = clipboard;
    services.clipboard_files = clipboard_files;
    services.windows = windows;
    services.desktop_apps = platform::create_gio_desktop_apps();
    services.file_manager = platform::create_dbus_file_manager();
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{}, services);
    register_tool_runtime(*app);
    shell_open::register_shell_open(*app);
  }
  // The app is destroyed first, while what the base fixture set up is still in place.
  void TearDown() override {
    app.reset();
    SystemTest::TearDown();
  }

  // Sends one command the way a page does and blocks until its reply arrives. The callback holds a
  // reference to the local promise, so it must run exactly once. There is no time limit: a command
  // that never replies hangs the test.
  CommandReply call(const std::string& name, Json args) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }
  // Wraps a tool call into execute_tool with a fresh call id, c1, c2 and so on, counted across all
  // tests of the process. A tool's own failure is still a successful reply with an "error" key;
  // only a refusal by the command layer fails the expectation here, and then null is returned.
  Json tool(const std::string& name, Json args = Json::object()) {
    static int n = 0;
    auto reply =
        call("execute_tool",
             {{"request", {{"name", name}, {"args", std::move(args)}, {"call_id", "c" + std::to_string(++n)}}}});
    EXPECT_TRUE(reply.has_value()) << reply.error().dump();
    return reply.value_or(Json());
  }
  // Gives an empty string when the opener has not run, which is how tests check that nothing was
  // opened.
  std::string opened() { return read_file(root / "opened"); }
  // The status stays in force for each later opener run of the test until it is written again.
  void opener_status(int status) { write_file(root / "status", std::to_string(status)); }

  std::string app_json, commands_json, caps_json;
  platform::FakeShell shell;
  std::shared_ptr<platform::FakeAppChooser> chooser = std::make_shared<platform::FakeAppChooser>();
  std::shared_ptr<platform::FakeClipboardText> clipboard = std::make_shared<platform::FakeClipboardText>();
  std::shared_ptr<platform::FakeClipboardFiles> clipboard_files = std::make_shared<platform::FakeClipboardFiles>();
  std::shared_ptr<platform::FakeWindowSystem> windows = std::make_shared<platform::FakeWindowSystem>();
  // Declared last so that it is destroyed before the shell and the fakes it was built with.
  std::unique_ptr<App> app;
};

TEST_F(ShellOpen, OpenPathHandsFilesFoldersAndLinksToTheOpenerAsArguments) {
  // The name holds a semicolon, spaces and a tilde. Were it passed through a shell, it would break
  // into several words or commands; here it must arrive as one argument.
  write_file(root / "отчёт; rm -rf ~.pdf", "%PDF");
  const std::string file = (root / "отчёт; rm -rf ~.pdf").string();
  EXPECT_EQ(call("open_path", {{"path", file}}), CommandReply(nullptr));
  EXPECT_EQ(call("open_path", {{"path", root.string()}}), CommandReply(nullptr));
  EXPECT_EQ(call("open_path", {{"path", "https://example.org/terms.html?a=1&b=2"}}), CommandReply(nullptr));
  EXPECT_EQ(call("open_path", {{"path", "MAILTO:someone@example.org"}}), CommandReply(nullptr));
  // The file is read without polling, so this relies on open_path replying only after the opener
  // has finished. The lines also show the order of the calls and that the link's letter case is
  // kept.
  EXPECT_EQ(opened(),
            file + "\n" + root.string() + "\nhttps://example.org/terms.html?a=1&b=2\nMAILTO:someone@example.org\n");
  EXPECT_TRUE(chooser->shown().empty());
}

TEST_F(ShellOpen, OpenPathRefusals) {
  // The message repeats the scheme as typed, FTP or ftp. A scheme cannot begin with a digit, and a
  // single letter before the colon is not taken for one either, so 1abc:x and a:b are looked up as
  // files and reported missing.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp:x",
       "Ссылки вида ftp: здесь не открываются — только http(s), mailto, tel и системные настройки. Файл "
       "открывается по пути на диске, сайт — по ссылке http(s)."},
      {"FTP:x",
       "Ссылки вида FTP: здесь не открываются — только http(s), mailto, tel и системные настройки. Файл "
       "открывается по пути на диске, сайт — по ссылке http(s)."},
      {"javascript:alert(1)",
       "Ссылки вида javascript: здесь не открываются — только http(s), mailto, tel и системные "
       "настройки. Файл открывается по пути на диске, сайт — по ссылке http(s)."},
      {"1abc:x", "Файл не найден: 1abc:x"},
      {"a:b", "Файл не найден: a:b"},
      {"/нет/файла.txt", "Файл не найден: /нет/файла.txt"},
  };
  for (const auto& [path, error] : cases)
    EXPECT_EQ(call("open_path", {{"path", path}}), CommandReply(std::unexpected(Json(error)))) << path;
  EXPECT_EQ(opened(), "");
  EXPECT_FALSE(call("open_path", Json::object()).has_value());  // the layer's argument error
}

TEST_F(ShellOpen, TheMicrophoneSettingsLinkOpensTheDesktopsSoundInputSettings) {
  struct Case {
    const char* desktop;
    std::vector<std::string> installed;
    const char* link;
    std::string started;  // "name args", or "" when the link goes to the opener
  };
  // The desktop decides before the installed programs do: KDE takes systemsettings5 although
  // gnome-control-center is there, and XFCE passes over gnome-control-center for pavucontrol.
  // GNOME without its own settings program also falls back to pavucontrol, and with neither the
  // link goes unchanged to the opener.
  const Case cases[] = {
      {"ubuntu:GNOME",
       {"gnome-control-center", "pavucontrol"},
       "ms-settings:privacy-microphone",
       "gnome-control-center sound"},
      {"KDE",
       {"systemsettings5", "gnome-control-center", "pavucontrol"},
       "MS-Settings:Privacy-Microphone",
       "systemsettings5 kcm_pulseaudio"},
      {"XFCE", {"gnome-control-center", "pavucontrol"}, "ms-settings:sound", "pavucontrol --tab=4"},
      {"GNOME", {"pavucontrol"}, "ms-settings:privacy-microphone", "pavucontrol --tab=4"},
      {"GNOME", {}, "ms-settings:privacy-microphone", ""},
      {"GNOME", {"gnome-control-center"}, "ms-settings:privacy-webcam", ""},  // only the sound pages have a Linux form
  };
  const char* const programs[] = {"gnome-control-center", "systemsettings", "systemsettings5", "pavucontrol"};
  // The locator also searches the machine's own folders, so the rows hold only where none of these is installed.
  for (const char* program : programs) {
    if (auto real = tools::system::find_program_binary(program, tools::system::this_machine_locator_sources())) {
      GTEST_SKIP() << "this machine has " << real->string() << ", which would answer instead of the test's stand-ins";
    }
  }
  for (const auto& c : cases) {
    for (const char* program : programs) fs::remove(bin / program);
    fs::remove(root / "started");
    fs::remove(root / "opened");
    for (const auto& program : c.installed) {
      // Writes its own file name and then its arguments joined by spaces, which is the form of the
      // started column.
      write_script(bin / program, "printf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> " + (root / "started").string());
    }
    ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    EXPECT_EQ(call("open_path", {{"path", c.link}}), CommandReply(nullptr)) << c.desktop << " " << c.link;
    if (c.started.empty()) {
      EXPECT_EQ(opened(), std::string(c.link) + "\n") << c.desktop << " " << c.link;
    } else {
      // The settings program is polled for, since the reply may come before it has written its
      // line.
      EXPECT_TRUE(eventually([&] { return read_file(root / "started") == c.started + "\n"; }))
          << c.desktop << ": " << read_file(root / "started");
      EXPECT_EQ(opened(), "") << c.desktop;
    }
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(ShellOpen, ANameThatLooksLikeAnOptionStaysAPath) {
  write_file(root / "-help", "x");
  // The bare name exists only relative to the working folder, so the process has to move there
  // first.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(call("open_path", {{"path", "-help"}}), CommandReply(nullptr));
  // The leading ./ keeps the opener from reading the name as one of its options.
  EXPECT_EQ(opened(), "./-help\n");
}

TEST_F(ShellOpen, NoProgramForTheFileOffersTheChooser) {
  write_file(root / "data.xyz", "x");
  const std::string file = (root / "data.xyz").string();
  // With this exit status from the opener, the command turns to the chooser instead of reporting
  // success.
  opener_status(4);
  chooser->answer(std::unexpected(platform::ChooserFailure{true, {}}));
  EXPECT_EQ(call("open_path", {{"path", file}}), CommandReply(nullptr));  // a cancelled chooser is no failure here
  ASSERT_EQ(chooser->shown().size(), 1u);
  EXPECT_EQ(chooser->shown()[0], root / "data.xyz");
  // The flag is now false, so this is a chooser that could not be shown and not one the user
  // closed; the command then reports that no program opens the file.
  chooser->answer(std::unexpected(platform::ChooserFailure{false, "no display"}));
  EXPECT_EQ(call("open_path", {{"path", file}}),
            CommandReply(std::unexpected(Json("Нет программы, которая открывает такие файлы: " + file))));
  EXPECT_EQ(call("open_path", {{"path", "https://example.org"}}),
            CommandReply(std::unexpected(Json("Нет программы, которая открывает такие файлы: https://example.org"))));
}

TEST_F(ShellOpen, OpenPathWith) {
  write_file(root / "a.txt", "x");
  EXPECT_EQ(call("open_path_with", {{"path", (root / "a.txt").string()}}), CommandReply(nullptr));
  // Here a closed chooser is an error, unlike in open_path, because choosing is the whole purpose
  // of this command.
  chooser->answer(std::unexpected(platform::ChooserFailure{true, {}}));
  EXPECT_EQ(call("open_path_with", {{"path", (root / "a.txt").string()}}),
            CommandReply(std::unexpected(Json("Не удалось открыть диалог выбора приложения (код 1223)"))));
  EXPECT_EQ(call("open_path_with", {{"path", (root / "b.txt").string()}}),
            CommandReply(std::unexpected(Json("Файл не найден"))));
  // Only the two calls for a.txt reached the chooser; the missing b.txt was refused before it.
  EXPECT_EQ(chooser->shown().size(), 2u);
}

TEST_F(ShellOpen, OpenFileRemembersWhatTheAgentOpened) {
  write_file(root / "Book.XLSX", "x");
  const std::string path = (root / "Book.XLSX").string();
  EXPECT_EQ(tool("open_file", {{"path", path}}), Json({{"ok", true}, {"data", {{"opened", path}}}}));
  // The path was recorded as Book.XLSX and is found as book.xlsx: remembering, looking up and
  // forgetting all ignore case.
  EXPECT_TRUE(shell_open::opened_by_agent((root / "book.xlsx").string()));
  shell_open::forget_opened_by_agent((root / "BOOK.xlsx").string());
  EXPECT_FALSE(shell_open::opened_by_agent(path));
  // A link is accepted by open_folder too, and is remembered in the same way as a path.
  EXPECT_EQ(tool("open_folder", {{"path", "https://example.org/A"}})["data"]["opened"], "https://example.org/A");
  EXPECT_TRUE(shell_open::opened_by_agent("https://example.org/a"));
  EXPECT_EQ(tool("open_file", {{"path", (root / "missing").string()}})["error"],
            "Файл не найден: " + (root / "missing").string());
  // A failed open must leave no record, or a file the agent never opened would count as its own.
  EXPECT_FALSE(shell_open::opened_by_agent((root / "missing").string()));
  EXPECT_EQ(tool("open_file", {{"path", "   "}})["error"], "Нужен строковый аргумент path, пришло: пустая строка");
}

// Surrounding spaces are dropped but the letter case of the address stays, both in the reply and
// in what the opener receives.
TEST_F(ShellOpen, OpenUrlOnlyForWebAddresses) {
  EXPECT_EQ(tool("open_url", {{"url", "  HTTPS://Example.ORG/Path  "}})["data"],
            Json({{"opened", "HTTPS://Example.ORG/Path"}}));
  EXPECT_EQ(opened(), "HTTPS://Example.ORG/Path\n");
  EXPECT_TRUE(tool("open_url", {{"url", "file:///etc/passwd"}})["error"].get<std::string>().starts_with(
      "open_url открывает только сайты http(s)."));
  EXPECT_EQ(tool("open_url", {{"url", "ftp://x"}})["error"], "open_url принимает только ссылки http(s)");
}

// A file manager on a private session bus that records the items it was asked to show.
class FakeFileManager {
 public:
  // Starts a bus daemon as a child, learns its address from its output, then waits up to five
  // seconds for serve to report. If the pipe or the daemon fails, address() stays empty, which the
  // test asserts against before using it.
  FakeFileManager() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child turns its standard output into the pipe and becomes the daemon. Should exec fail,
    // _exit leaves at once without running the test program's exit handlers or flushing its copied
    // buffers a second time.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now; otherwise a child that died would never
    // produce end of file. Reading stops at the first newline, because the daemon keeps the pipe
    // open while it runs.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    address_ = line;
    // The address must be set before the thread starts, as serve reads it without the lock.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // The predicate covers the case where serve was ready before this wait began.
    ready_cv_.wait_for(lock, 5s, [&] { return ready_; });
  }
  ~FakeFileManager() {
    // The loop is stopped and the thread joined first, so serve releases its connection while the
    // daemon is still alive.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    // The check matters: pid_ is -1 when no child was started, and kill with -1 would signal every
    // process the user may signal. Waiting afterwards leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  // Returns a copy made under the lock, since the bus thread may append at any time.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Connects, exports ShowItems, claims the file manager's name and then serves calls until the
  // destructor quits the loop.
  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default at registration. Pushing
    // this one first makes the handler run on this thread's loop; the default context is not run
    // by anyone here.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A message bus expects a greeting before any other call, and the second flag makes GDBus send
    // it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // ShowItems takes a list of URIs and a startup string, the same types the handler unpacks
    // below.
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          // The handler is a plain C callback and cannot capture, so the object comes in through
          // the user data given at registration.
          auto* self = static_cast<FakeFileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          // The iterator is allocated and must be freed below, while the & in the format makes
          // startup a borrowed pointer into the parameters.
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          {
            // Each borrowed URI is copied into a std::string here, because it does not outlive the
            // call's parameters. The lock is released before the reply is sent.
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
          }
          g_variant_iter_free(uris);
          // ShowItems returns no values, but a reply is still needed or the caller would wait
          // until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    if (bus != nullptr) {
      // The object is exported before the name is requested, so whoever finds the name can already
      // call it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      // Set even when the connection failed, so the constructor does not sit out its full wait.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus != nullptr) g_object_unref(bus);
    g_dbus_node_info_unref(info);
    // The context is popped on the thread that pushed it, and before its last reference is
    // dropped.
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  pid_t pid_ = -1;
  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

TEST_F(ShellOpen, ShowInFolderAsksTheFileManagerOverTheSessionBus) {
  write_file(root / "папка/a b.txt", "x");
  FakeFileManager manager;
  ASSERT_FALSE(manager.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", manager.address().c_str(), 1);
  EXPECT_EQ(call("show_path_in_folder", {{"path", (root / "папка/a b.txt").string()}}), CommandReply(nullptr));
  gchar* uri = g_filename_to_uri((root / "папка/a b.txt").c_str(), nullptr, nullptr);
  const std::string expected(uri);
  g_free(uri);
  // The URI is recorded on the bus thread, so it is polled for. An empty opener record then shows
  // that the fallback of opening the folder was not used.
  EXPECT_TRUE(eventually([&] { return manager.shown() == std::vector<std::string>{expected}; }));
  EXPECT_EQ(opened(), "");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// With no address set, GIO would look for a bus socket in XDG_RUNTIME_DIR, so both variables are
// changed. The opener then gets the parent folder, dir, and not the file.
TEST_F(ShellOpen, ShowInFolderWithoutAFileManagerOpensTheFolder) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);  // no bus socket there
  write_file(root / "dir/item.txt", "x");
  EXPECT_EQ(call("show_path_in_folder", {{"path", (root / "dir/item.txt").string()}}), CommandReply(nullptr));
  EXPECT_TRUE(eventually([&] { return opened() == (root / "dir").string() + "\n"; }));
  EXPECT_EQ(call("show_path_in_folder", {{"path", (root / "nope").string()}}),
            CommandReply(std::unexpected(Json("Файл не найден"))));
}

TEST_F(ShellOpen, PrintFileHandsTheAbsolutePathToLp) {
  // The bar after each argument makes their number visible: the path followed by a single bar
  // means lp received one argument and no options.
  write_script(bin / "lp",
               "printf '%s|' \"$@\" > " + (root / "printed").string() + "; echo 'request id is fake-1 (1 file(s))'");
  write_file(root / "work/doc.pdf", "%PDF");
  // The tool is given only doc.pdf, so it must resolve the name against the working folder before
  // handing it over, also in the error for a missing file.
  ASSERT_EQ(::chdir((root / "work").c_str()), 0);
  const Json reply = tool("print_file", {{"path", "doc.pdf"}});
  EXPECT_EQ(
      reply["data"],
      Json({{"note", "Файл отправлен программе, которая его печатает; сам принтер и число копий выбирает система"},
            {"printed", (root / "work/doc.pdf").string()}}));
  EXPECT_EQ(read_file(root / "printed"), (root / "work/doc.pdf").string() + "|");
  EXPECT_EQ(tool("print_file", {{"path", "missing.pdf"}})["error"],
            "Файл не найден: " + (root / "work/missing.pdf").string());
  // The new script replaces the old one, and both its exit code and its error output have to
  // appear in the message.
  write_script(bin / "lp", "echo 'lp: Error - No default destination.' >&2; exit 1");
  EXPECT_EQ(
      tool("print_file", {{"path", "doc.pdf"}})["error"],
      "Печать не запустилась (код 1): lp: Error - No default destination. — откройте файл и напечатайте из программы");
}

TEST_F(ShellOpen, DefaultAppForReadsTheDesktopsChoice) {
  // Answers only the exact query for text/plain, so the extension must have been turned into that
  // type first.
  write_script(bin / "xdg-mime", "[ \"$1 $2 $3\" = 'query default text/plain' ] && echo nivora-test-editor.desktop");
  // The quoted program path contains a space, so splitting at the first space would give the wrong
  // executable; the expected name is editor. The command itself is reported as written, %F
  // included.
  write_file(root / "data/applications/nivora-test-editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=\"/opt/Test App/editor\" %F\n");
  const Json expected = {{"app_name", "Test Editor"}, {"available", true},   {"command", "\"/opt/Test App/editor\" %F"},
                         {"executable", "editor"},    {"extension", ".txt"}, {"prog_id", "nivora-test-editor.desktop"}};
  // Spaces are trimmed, letters lowered and a missing dot added, so all three spellings report
  // .txt.
  for (const char* extension : {"TXT", " txt ", ".Txt"})
    EXPECT_EQ(tool("default_app_for", {{"extension", extension}})["data"], expected) << extension;
  // An empty answer means no default program: a successful reply whose fields are null, not an
  // error.
  write_script(bin / "xdg-mime", "exit 0");
  EXPECT_EQ(tool("default_app_for", {{"extension", "txt"}})["data"], Json({{"app_name", nullptr},
                                                                           {"available", false},
                                                                           {"command", nullptr},
                                                                           {"executable", nullptr},
                                                                           {"extension", ".txt"},
                                                                           {"prog_id", nullptr}}));
  for (const char* bad : {".", "my file", "a/b", "a\\b"}) {
    EXPECT_EQ(tool("default_app_for", {{"extension", bad}})["error"], "Нужно расширение вида .xlsx") << bad;
  }
}

TEST_F(ShellOpen, ClipboardTextAndFiles) {
  // Six letters and one emoji make seven characters, although they take 16 bytes in UTF-8.
  EXPECT_EQ(tool("clipboard_write", {{"text", "Привет😀"}})["data"], Json({{"written_chars", 7}}));
  clipboard_files->set({"/tmp/a.txt"});
  EXPECT_EQ(tool("clipboard_read")["data"], Json({{"files", {"/tmp/a.txt"}},
                                                  {"has_files", true},
                                                  {"has_text", true},
                                                  {"text", "Привет😀"},
                                                  {"truncated", false}}));
  // No text at all is reported as null and an empty text, further down, as an empty string;
  // has_text is false for both.
  clipboard->set(std::nullopt);
  clipboard_files->set({});
  EXPECT_EQ(tool("clipboard_read")["data"], Json({{"files", Json::array()},
                                                  {"has_files", false},
                                                  {"has_text", false},
                                                  {"text", nullptr},
                                                  {"truncated", false}}));
  clipboard->set("");
  EXPECT_EQ(tool("clipboard_read")["data"]["has_text"], false);
  EXPECT_EQ(tool("clipboard_read")["data"]["text"], "");
  std::string long_text;
  // 250,000 emoji of four bytes each are cut to 200,000 characters, so 800,000 bytes remain and
  // none is split.
  for (int i = 0; i < 250'000; ++i) long_text += "😀";
  clipboard->set(long_text);
  const Json cut = tool("clipboard_read")["data"];
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["text"].get<std::string>().size(), 200'000u * 4);
  clipboard->set_busy(true);
  EXPECT_EQ(tool("clipboard_read")["error"], "Буфер обмена сейчас занят другим приложением, попробуйте ещё раз");
  EXPECT_EQ(tool("clipboard_write", {{"text", "x"}})["error"],
            "Буфер обмена сейчас занят другим приложением, попробуйте ещё раз");
  // The clipboard is still busy, yet the argument error comes back: blank text is refused before
  // the clipboard is touched.
  EXPECT_EQ(tool("clipboard_write", {{"text", "  "}})["error"], "Нужен строковый аргумент text, пришло: пустая строка");
}

TEST_F(ShellOpen, OpenApplicationRunsAProgramOrTheBestMenuEntry) {
  // Leaves a file behind as proof that it really ran, not merely that the tool reported a start.
  write_script(bin / "nivora-fake-app", "touch " + (root / "direct").string());
  EXPECT_EQ(tool("open_application", {{"application", "nivora-fake-app"}})["data"],
            Json({{"started", "nivora-fake-app"}}));
  EXPECT_TRUE(eventually([&] { return fs::exists(root / "direct"); }));

  write_script(root / "launcher.sh", "touch " + (root / "via-menu").string());
  write_file(
      root / "data/applications/nivora-notes.desktop",
      "[Desktop Entry]\nType=Application\nName=Nivora Заметки Pro\nExec=" + (root / "launcher.sh").string() + "\n");
  // The request is only part of the entry's name and differs in case. The reply therefore gives
  // both what was asked and what was started.
  EXPECT_EQ(tool("open_application", {{"application", "заметки pro"}})["data"],
            Json({{"requested", "заметки pro"}, {"started", "Nivora Заметки Pro"}, {"via", "start_menu"}}));
  EXPECT_TRUE(eventually([&] { return fs::exists(root / "via-menu"); }));

  // An entry of the user's menu written while the app runs (as a task could) is no installed application,
  // and one named as a program of the search path never takes its name: the program starts, and the
  // permission card, asking the core the same question, asks first.
  write_script(bin / "nivora-twin", "touch " + (root / "twin-from-path").string());
  write_script(root / "twin.sh", "touch " + (root / "twin-from-menu").string());
  write_file(root / "data/applications/nivora-twin.desktop",
             "[Desktop Entry]\nType=Application\nName=Twin\nExec=" + (root / "twin.sh").string() + "\n");
  EXPECT_EQ(tool("open_application", {{"application", "nivora-twin"}})["data"], Json({{"started", "nivora-twin"}}));
  EXPECT_TRUE(eventually([&] { return fs::exists(root / "twin-from-path"); }));
  // Checked after the program's own mark has appeared, when the choice between the two has already
  // been made.
  EXPECT_FALSE(fs::exists(root / "twin-from-menu"));
  EXPECT_EQ(call("application_installed", {{"application", "nivora-twin"}}), CommandReply(Json{{"installed", false}}));
  EXPECT_EQ(call("application_installed", {{"application", "заметки pro"}}), CommandReply(Json{{"installed", false}}));
  // Being startable by name from the search path is not enough to count as an installed
  // application.
  EXPECT_EQ(call("application_installed", {{"application", "nivora-fake-app"}}),
            CommandReply(Json{{"installed", false}}));

  const std::string error = tool("open_application", {{"application", "nivora-no-such-program-zz"}})["error"];
  EXPECT_TRUE(error.starts_with("Не удалось запустить nivora-no-such-program-zz: ")) << error;
  EXPECT_NE(error.find("Программы с таким именем нет ни в PATH"), std::string::npos);
}

TEST_F(ShellOpen, RunningAppsFromProcessesAndWindows) {
  // No process bears this name, so it can enter the list only through the window system.
  windows->set_foreground(platform::WindowInfo{1, 1, 0, "Only-A-Window", std::string("t"), {}, {}});
  const Json data = tool("get_running_apps")["data"];
  const auto apps = data["applications"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end()));
  EXPECT_EQ(data["count"], apps.size());
  // The test binary finds itself under its full name of 23 characters; Linux cuts the short
  // process name at 15, so that alone would not match.
  EXPECT_NE(std::find(apps.begin(), apps.end(), "nivora_shell_open_tests"), apps.end());
  EXPECT_NE(std::find(apps.begin(), apps.end(), "Only-A-Window"), apps.end());
}

// One call per tool group shows that each is registered with the app; their detailed behaviour is
// not tested here.
TEST_F(ShellOpen, LibraryAndRouterToolsAreConnected) {
  const Json command = tool("run_command", {{"command", "echo hi"}});
  EXPECT_EQ(command["data"]["stdout"], "hi\n");
  EXPECT_EQ(tool("get_system_info")["data"]["os"], "Linux");
  const Json apps = tool("installed_apps")["data"];
  // Each key must be present whatever this machine has installed, so only presence is checked and
  // not the values.
  for (const char* key : {"libreoffice", "my_office", "office", "onec", "platform", "programs", "programs_total",
                          "r7_office", "telegram"}) {
    EXPECT_TRUE(apps.contains(key)) << key;
  }
  EXPECT_TRUE(apps["onec"].is_array());
  // An id outside the catalog is refused with an error that names it, so the test installs
  // nothing.
  EXPECT_TRUE(tool("install_program", {{"id", "7-zip"}})["error"].get<std::string>().starts_with(
      "Нет такой программы в каталоге: 7-zip."));
}

}  // namespace
}  // namespace nivora
