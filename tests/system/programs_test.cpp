// The external program runner, the program locator and the catalog with its installer.
#include <gtest/gtest.h>

#include "system_fixture.hpp"
#include "tools/cancel.hpp"
#include "tools/system/external_program.hpp"
#include "tools/system/program_catalog.hpp"
#include "tools/system/program_locator.hpp"

namespace nivora::tools::system {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using nlohmann::json;

// Runs real child processes through the program runner, looks programs up on disk and installs
// catalog entries with fake package tools. Shell scripts stand in for the programs, written to
// `bin` or below `root`. The installer tests replace lookup, process list and clock through an
// InstallEnvironment. A fake installer succeeds by creating a file that `locate` then finds, so
// the outcome hangs on that lookup and not on the exit code alone. Time limits and password
// prompts are checked by stopping children that would otherwise sleep for 30 seconds.
class Programs : public test::SystemTest {};

TEST_F(Programs, RunnerAnswersOutputAndExitCodeAndQuotesTheTail) {
  test::write_script(bin / "conv", "printf 'прогресс' ; printf 'сломалось: %s' \"$1\" >&2; exit 3");
  // A non-zero exit code is still a result. The error side is for a program that did not start,
  // ran out of time or was stopped.
  auto run = run_external_program((bin / "conv").string(), {"a b;c"}, 10s, nullptr, {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stdout_text, "прогресс");
  // Both streams have text here, and the tail quotes stderr.
  EXPECT_EQ(output_tail(*run, 400), "сломалось: a b;c");  // the argument arrived whole, never through a shell
  // Trailing blanks are removed before the cut. Cutting the 1002 characters first would leave only
  // 398 of the 400 x's.
  ExternalProgramRun long_run{std::string(1000, 'x') + "  ", "", 0};
  EXPECT_EQ(output_tail(long_run, 400), "…" + std::string(400, 'x'));
  EXPECT_EQ(output_tail(ExternalProgramRun{}, 400), "");
}

TEST_F(Programs, RunnerFailures) {
  // The message gives the file name alone, without its folder.
  EXPECT_TRUE(run_external_program((root / "missing-tool").string(), {}, 5s, nullptr, {})
                  .error()
                  .starts_with("missing-tool не запускается: "));
  test::write_script(bin / "slow", "sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_external_program((bin / "slow").string(), {}, 1s, nullptr, {}).error(),
            "slow не уложился в 1 с и был остановлен");
  // The callback answers whether to go on waiting. Its first call makes `asked` 1, and 1 < 0 is
  // false, so the child is stopped and the callback is not asked again.
  int asked = 0;
  EXPECT_EQ(run_external_program((bin / "slow").string(), {}, 60s, nullptr, [&] { return ++asked < 0; }).error(),
            "slow остановлен: ждать дальше бессмысленно");
  EXPECT_EQ(asked, 1);
  // Covers both runs above: one second for the time limit plus a prompt stop, against 30 seconds
  // of sleep in each script.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  CancelState registry;
  // The call is cancelled before it is registered. The registry has to remember the id, so that
  // the token made afterwards is already cancelled.
  cancel_call(registry, "early");
  auto token = std::make_shared<CancelToken>(cancel_register(registry, "early"));
  EXPECT_EQ(run_external_program((bin / "slow").string(), {}, 60s, token.get(), {}).error(),
            "Выполнение остановлено пользователем");
}

TEST_F(Programs, LocatorOrderPatternsAndCache) {
  LocatorSources sources;
  sources.path_dirs = {root / "path1", root / "path2"};
  sources.install_roots = {root / "opt"};
  test::write_script(root / "opt/libreoffice7.5/program/soffice", "");
  test::write_script(root / "opt/libreoffice24.2/program/soffice", "");
  // Folder names are compared as text, not as versions: `7` sorts above `2`, so 7.5 comes before
  // 24.2.
  EXPECT_EQ(find_program_binary("soffice", sources),
            root / "opt/libreoffice7.5/program/soffice");  // highest name first
  test::write_script(root / "path2/soffice", "");
  EXPECT_EQ(find_program_binary("soffice", sources), root / "path2/soffice");  // PATH comes before install folders
  // This file is in the first folder of the path but has no execute bit, so the search passes over
  // it.
  test::write_file(root / "path1/soffice", "not executable");
  EXPECT_EQ(find_program_binary("soffice", sources), root / "path2/soffice");
  EXPECT_FALSE(find_program_binary("../soffice", sources));
  // Folder patterns ignore case, unlike program names: `LibreOffice*` matches the lower-case
  // folders.
  EXPECT_EQ(expand_install_pattern(root / "opt", "LibreOffice*/program"),
            (std::vector<fs::path>{root / "opt/libreoffice7.5/program", root / "opt/libreoffice24.2/program"}));

  // locate_program_binary takes no sources, so the script goes into the fixture's `bin`, which is
  // on the search path.
  test::write_script(bin / "nivora-probe-tool", "");
  EXPECT_EQ(locate_program_binary("NIVORA-probe-tool"), std::nullopt);  // names are exact on Linux
  EXPECT_EQ(locate_program_binary("nivora-probe-tool"), bin / "nivora-probe-tool");
  fs::remove(bin / "nivora-probe-tool");
  EXPECT_EQ(locate_program_binary("nivora-probe-tool"), std::nullopt);  // a cached file that went is searched again
}

TEST(Catalog, FindsTheEightKeysOnly) {
  ASSERT_EQ(program_catalog().size(), 8u);
  // Blanks around the key and its case are ignored, but the rest must be equal: `7-zip` is not the
  // key `7zip`.
  ASSERT_NE(find_catalog_entry(" FFmpeg "), nullptr);
  EXPECT_EQ(find_catalog_entry(" LibreOffice ")->key, "libreoffice");
  EXPECT_EQ(find_catalog_entry("7-zip"), nullptr);
  EXPECT_EQ(find_catalog_entry("ffmpeg; rm -rf ~"), nullptr);
}

// A machine for the installer: a fake package tool in a folder of its own that "installs" by
// putting the program into another folder.
class Installer : public test::SystemTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since the folders below are created under `root`.
    SystemTest::SetUp();
    fs::create_directories(root / "tools");
    fs::create_directories(root / "installed");
    // Looks at the disk on each call, so a file made by a fake installer is found right after it.
    // Existence is enough, which lets one script simply `touch` its program.
    environment.locate = [this](std::string_view name) -> std::optional<fs::path> {
      for (const auto& dir : {root / "tools", root / "installed"}) {
        std::error_code ec;
        if (fs::exists(dir / std::string(name), ec)) return dir / std::string(name);
      }
      return std::nullopt;
    };
    // Nothing to forget, because the lookup above keeps no cache.
    environment.forget = [](std::string_view) {};
    // Hands out the list as it is at the time of the call, so a test can make a prompt appear or
    // vanish between scans.
    environment.process_names = [this] { return processes; };
    environment.now = [] { return UacWatch::Clock::now(); };
  }

  InstallEnvironment environment;
  std::vector<std::string> processes;
};

TEST_F(Installer, AlreadyPresentIsReportedWithoutInstalling) {
  test::write_script(root / "installed/ffmpeg", "");
  auto reply = install_program_with({{"id", "ffmpeg"}}, nullptr, environment);
  ASSERT_TRUE(reply) << reply.error();
  // nlohmann objects keep their keys sorted, so comparing the dumps also proves that no other key,
  // such as `seconds`, is in this reply.
  EXPECT_EQ(reply->dump(), json({{"admin", true},
                                 {"already_installed", true},
                                 {"id", "ffmpeg"},
                                 {"installed", true},
                                 {"note", "FFmpeg уже стоит — ставить не нужно; convert_file найдёт её сам."},
                                 {"path", (root / "installed/ffmpeg").string()},
                                 {"title", "FFmpeg"}})
                               .dump());
}

TEST_F(Installer, PackageKitInstallsThePackageOfTheEntry) {
  // The script writes each argument followed by a space, hence the trailing space expected below,
  // and then creates the program that the lookup for this entry asks for.
  test::write_script(root / "tools/pkcon", "printf '%s ' \"$@\" > " + (root / "args").string() +
                                               "; printf '#!/bin/sh\\n' > " + (root / "installed/pdftoppm").string() +
                                               "; chmod +x " + (root / "installed/pdftoppm").string());
  auto reply = install_program_with({{"id", "Poppler"}}, nullptr, environment);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(test::read_file(root / "args"), "-y -p install poppler-utils ");
  EXPECT_EQ((*reply)["id"], "poppler");
  EXPECT_EQ((*reply)["already_installed"], false);
  EXPECT_EQ((*reply)["uac_asked"], false);
  EXPECT_EQ((*reply)["path"], (root / "installed/pdftoppm").string());
  EXPECT_TRUE((*reply)["seconds"].is_number_integer());
}

TEST_F(Installer, AptGetOnlyWhenRunningAsRoot) {
  test::write_script(root / "tools/apt-get", "printf '%s %s' \"$*\" \"$DEBIAN_FRONTEND\" > " +
                                                 (root / "args").string() + "; touch " +
                                                 (root / "installed/7z").string());
  // There is no pkcon in this test, so apt-get is the only tool, and without root it is not used:
  // the reply is an error with the download page.
  environment.running_as_root = false;
  auto refused = install_program_with({{"id", "7zip"}}, nullptr, environment);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Установщика пакетов (pkcon) на этом компьютере нет, а прав администратора у приложения нет — поставить "
            "7-Zip нечем. Дай человеку страницу загрузки (open_url): https://www.7-zip.org/download.html");
  environment.running_as_root = true;
  auto reply = install_program_with({{"id", "7zip"}}, nullptr, environment);
  ASSERT_TRUE(reply) << reply.error();
  // The last word is the value of DEBIAN_FRONTEND that the script saw, not an argument.
  EXPECT_EQ(test::read_file(root / "args"), "install -y --no-install-recommends p7zip-full noninteractive");
}

TEST_F(Installer, FailuresQuoteTheInstallerAndThePage) {
  test::write_script(root / "tools/pkcon", "echo 'Package not found' >&2; exit 5");
  EXPECT_EQ(install_program_with({{"id", "pandoc"}}, nullptr, environment).error(),
            "Pandoc не поставилась (код 5). Вывод установщика: Package not found Страница загрузки: "
            "https://pandoc.org/installing.html");
  // Exit code 0 is not enough: the program is still not found, so this is a failure. With no
  // output, the message leaves out the part quoting the installer.
  test::write_script(root / "tools/pkcon", "exit 0");
  EXPECT_EQ(install_program_with({{"id", "pandoc"}}, nullptr, environment).error(),
            "Pandoc не поставилась (код 0). Страница загрузки: https://pandoc.org/installing.html");
  EXPECT_EQ(install_program_with({{"id", "7-zip"}}, nullptr, environment).error(),
            "Нет такой программы в каталоге: 7-zip. Есть: ffmpeg, poppler, pandoc, imagemagick, 7zip, libreoffice, "
            "calibre, djvulibre");
  EXPECT_EQ(install_program_with(json::object(), nullptr, environment).error(),
            "Нужен строковый аргумент id, пришло: ничего");
}

TEST_F(Installer, PasswordPromptWatch) {
  UacWatch::Clock::time_point now{};
  environment.now = [&] { return now; };
  UacWatch watch;
  // Puts the last scan ten seconds back, so the first call is far enough from it to look at the
  // processes.
  watch.last_scan = now - 10s;
  processes = {"bash", "polkit-agent-helper-1"};
  EXPECT_TRUE(uac_prompt_watch(watch, environment));
  EXPECT_TRUE(watch.uac_asked);
  now += 700s;
  EXPECT_TRUE(uac_prompt_watch(watch, environment));
  processes = {"bash"};  // the prompt went away: the count starts anew when it comes back
  now += 3s;
  EXPECT_TRUE(uac_prompt_watch(watch, environment));
  processes = {"polkit-agent-helper-1"};
  now += 3s;
  EXPECT_TRUE(uac_prompt_watch(watch, environment));
  // The prompt came back at 706 s, so this is 719 s of waiting, just below the limit of 720. Had
  // the count not restarted, it would be 1425 s and the watch would have given up.
  now += 719s;
  EXPECT_TRUE(uac_prompt_watch(watch, environment));
  now += 1s;
  EXPECT_TRUE(uac_prompt_watch(watch, environment));  // less than 2 s since the last scan: not looked at
  now += 1s;
  // 721 s after the prompt returned and 2 s after the last scan, the list is read again and the
  // answer false ends the waiting.
  EXPECT_FALSE(uac_prompt_watch(watch, environment));
  EXPECT_TRUE(watch.gave_up);
}

TEST_F(Installer, UnansweredPromptStopsTheInstallationWithItsMessage) {
  test::write_script(root / "tools/pkcon", "sleep 30");
  processes = {"polkit-agent-helper-1"};
  auto start = UacWatch::Clock::now();
  // Counts clock readings. Steps of ten minutes also exceed the two seconds required between
  // scans, so no look is skipped.
  int calls = 0;
  // Each look at the clock moves it on by ten minutes, so the patience runs out on the second scan.
  environment.now = [&] { return start + std::chrono::minutes(10 * calls++); };
  auto reply = install_program_with({{"id", "calibre"}}, nullptr, environment);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(
      reply.error().starts_with("Calibre не поставилась: окно запроса пароля администратора 12 минут было без ответа"))
      << reply.error();
}

}  // namespace
}  // namespace nivora::tools::system
