/*
 * Installs a program from a fixed catalog through the system's package installer and reports the
 * outcome as JSON or as a message. A request is matched to a catalog entry, answered at once if
 * its executable is already found, and otherwise handed to run_external_program. While the
 * installer runs, uac_prompt_watch is its keep_going check: it looks for a password prompt and can
 * end the wait. The UacWatch it fills is read again afterwards to choose the right failure text.
 * The process list, clock and program lookup are reached through InstallEnvironment.
 */
#include "tools/system/program_catalog.hpp"

#include <unistd.h>

#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"
#include "tools/system/external_program.hpp"
#include "tools/system/processes.hpp"
#include "tools/system/program_locator.hpp"
#include "tools/system/text_util.hpp"
#include "tools/trace.hpp"

namespace nivora::tools::system {

namespace {

using namespace std::chrono_literals;

// Each row gives the key, title, package name, executable and download page, in that order. The
// package and the executable often differ: poppler-utils is what gets installed, pdftoppm is what
// proves that it is there. Keys must be in lower case, since find_catalog_entry lowercases its
// input before comparing.
constexpr ProgramCatalogEntry kCatalog[] = {
    {"ffmpeg", "FFmpeg", "ffmpeg", "ffmpeg", "https://ffmpeg.org/download.html"},
    {"poppler", "Poppler", "poppler-utils", "pdftoppm", "https://poppler.freedesktop.org/"},
    {"pandoc", "Pandoc", "pandoc", "pandoc", "https://pandoc.org/installing.html"},
    // ImageMagick's part is played by GraphicsMagick: Debian's ImageMagick is not allowed to write PDF.
    {"imagemagick", "GraphicsMagick", "graphicsmagick", "gm", "http://www.graphicsmagick.org/download.html"},
    {"7zip", "7-Zip", "p7zip-full", "7z", "https://www.7-zip.org/download.html"},
    {"libreoffice", "LibreOffice", "libreoffice", "soffice",
     "https://www.libreoffice.org/download/download-libreoffice/"},
    {"calibre", "Calibre", "calibre", "ebook-convert", "https://calibre-ebook.com/download_linux"},
    {"djvulibre", "DjVuLibre", "djvulibre-bin", "ddjvu", "https://djvu.sourceforge.net/"},
};

// The helper a polkit authentication agent runs while its password dialog is up.
constexpr std::string_view kPromptProcess = "polkit-agent-helper-1";

std::string catalog_keys() {
  std::string keys;
  for (const auto& entry : kCatalog) {
    if (!keys.empty()) keys += ", ";
    keys += entry.key;
  }
  return keys;
}

std::string fill(std::string text, std::string_view title) {
  // 7 is the length of "{title}". The search restarts from the beginning after each replacement,
  // so a title must not contain the placeholder itself, or the loop would not end.
  for (std::size_t pos; (pos = text.find("{title}")) != std::string::npos;) text.replace(pos, 7, title);
  return text;
}

nlohmann::json present_reply(const ProgramCatalogEntry& entry, const std::filesystem::path& path) {
  nlohmann::json reply = nlohmann::json::object();
  reply["admin"] = entry.admin;
  reply["already_installed"] = true;
  reply["id"] = entry.key;
  reply["installed"] = true;
  reply["note"] = fill("{title} уже стоит — ставить не нужно; convert_file найдёт её сам.", entry.title);
  reply["path"] = path_text(path);
  reply["title"] = entry.title;
  return reply;
}

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> extra_env;
};

// pkcon is preferred, for root as well. apt-get is considered only when running as root, because
// it does not ask for rights by itself. No result means that the caller can only offer the
// download page.
std::optional<InstallerCommand> installer_for(const ProgramCatalogEntry& entry, const InstallEnvironment& env) {
  const std::string package(entry.package);
  if (auto pkcon = env.locate("pkcon")) {
    // The desktop's polkit agent asks the user for the password when the policy wants one.
    return InstallerCommand{*pkcon, {"-y", "-p", "install", package}, {}};
  }
  if (env.running_as_root) {
    if (auto apt = env.locate("apt-get")) {
      // The child has no terminal input to answer questions with, so both the -y switch and the
      // noninteractive frontend are needed to keep apt-get and package scripts from waiting for
      // one.
      return InstallerCommand{
          *apt, {"install", "-y", "--no-install-recommends", package}, {"DEBIAN_FRONTEND=noninteractive"}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const ProgramCatalogEntry> program_catalog() {
  return kCatalog;
}

const ProgramCatalogEntry* find_catalog_entry(std::string_view text) {
  // Input such as " FFmpeg " therefore matches "ffmpeg". The returned pointer refers to the static
  // table and stays valid for the life of the program.
  const std::string key = base::lower_text(trim(text));
  for (const auto& entry : kCatalog) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

InstallEnvironment this_machine_install_environment() {
  InstallEnvironment env;
  env.locate = [](std::string_view name) { return locate_program_binary(name); };
  env.forget = [](std::string_view name) { forget_located_program(name); };
  // The effective user id decides, as it is what the installer's rights will come from.
  env.running_as_root = ::geteuid() == 0;
  env.process_names = [] { return running_process_names(); };
  env.now = [] { return UacWatch::Clock::now(); };
  return env;
}

bool uac_prompt_watch(UacWatch& watch, const InstallEnvironment& environment) {
  const auto now = environment.now();
  // run_external_program asks about once a second, but reading the process list is limited to once
  // in two seconds. A skipped call answers "go on".
  if (now - watch.last_scan < 2s) return true;
  watch.last_scan = now;
  watch.processes = environment.process_names();
  bool found = false;
  for (const auto& name : watch.processes) {
    if (base::ascii_lower(name) == kPromptProcess) {
      found = true;
      break;
    }
  }
  if (!found) {
    // Patience is counted for one continuous prompt. If it is seen at 10 s, gone at 42 s and back
    // at 60 s, the count starts again from 60 s. uac_asked is left set, because the final message
    // needs to know that a prompt was ever up.
    watch.prompt_since.reset();
    return true;
  }
  // The flag also keeps the trace to one line per installation, however often the prompt is seen.
  if (!watch.uac_asked) {
    trace_note_line("programs", "install: password prompt is up");
    watch.uac_asked = true;
  }
  if (!watch.prompt_since) watch.prompt_since = now;
  if (now - *watch.prompt_since >= kPromptPatience) {
    trace_note_line("programs", "install: password prompt unanswered, giving up");
    watch.gave_up = true;
    return false;
  }
  return true;
}

std::expected<nlohmann::json, std::string> install_program_with(const nlohmann::json& args, const CancelToken* token,
                                                                const InstallEnvironment& environment) {
  auto id = required_str_arg(args, "id");
  if (!id) return std::unexpected(id.error());
  const ProgramCatalogEntry* entry = find_catalog_entry(*id);
  if (entry == nullptr) return std::unexpected("Нет такой программы в каталоге: " + *id + ". Есть: " + catalog_keys());
  // Looked up before an installer is chosen, so a program that is already there is reported even
  // on a machine without any package installer.
  if (auto present = environment.locate(entry->exe)) return present_reply(*entry, *present);

  const auto start = environment.now();
  auto installer = installer_for(*entry, environment);
  if (!installer) {
    return std::unexpected(
        fill("Установщика пакетов (pkcon) на этом компьютере нет, а прав администратора у приложения "
             "нет — поставить {title} нечем. Дай человеку страницу загрузки (open_url): ",
             entry->title) +
        std::string(entry->page));
  }

  UacWatch watch;
  // Puts the last scan far enough back for the first keep_going call, about a second in, to scan
  // at once instead of being held off by the two-second limit.
  watch.last_scan = start - 10s;
  ExternalProgramOptions options;
  options.extra_env = installer->extra_env;
  auto run = run_external_program(
      installer->program.string(), installer->arguments, environment.limit, token,
      [&] { return uac_prompt_watch(watch, environment); }, options);
  if (!run) {
    // Tested before uac_asked, which is also set whenever the watch gave up; in the other order
    // this more exact message would not be reached.
    if (watch.gave_up) {
      return std::unexpected(
          fill("{title} не поставилась: окно запроса пароля администратора 12 минут было без ответа, "
               "установка остановлена. Скажи об этом в итоге; снова ставить — только если человек сам "
               "попросит. Можно сделать без программы — сделай и скажи, чем.",
               entry->title));
    }
    if (watch.uac_asked) {
      return std::unexpected(run.error() + fill(". Всё это время система ждала ответа в окне запроса пароля "
                                                "администратора (права администратора для {title}). Скажи человеку, "
                                                "что окно было без ответа.",
                                                entry->title));
    }
    return std::unexpected(run.error());
  }

  // The lookup above found nothing, so the name is forgotten before it is looked up again.
  environment.forget(entry->exe);
  // Success is judged by finding the executable, not by the exit code: a nonzero code with the
  // program present counts as installed, and a zero code without it is a failure.
  if (auto installed = environment.locate(entry->exe)) {
    nlohmann::json reply = nlohmann::json::object();
    reply["admin"] = entry->admin;
    reply["already_installed"] = false;
    reply["id"] = entry->key;
    reply["installed"] = true;
    reply["path"] = path_text(*installed);
    reply["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(environment.now() - start).count();
    reply["title"] = entry->title;
    reply["uac_asked"] = watch.uac_asked;
    return reply;
  }
  const std::string output = output_tail(*run, 400);
  // With no output the label is left out as well, so the message does not end in an empty
  // quotation.
  const std::string part = output.empty() ? "" : " Вывод установщика: " + output;
  if (watch.uac_asked) {
    return std::unexpected(fill("{title} не поставилась: система спрашивала пароль администратора, подтверждения не "
                                "было. Скажи об этом в итоге; снова ставить — только если человек сам попросит. Можно "
                                "сделать без программы — сделай и скажи, чем.",
                                entry->title) +
                           part);
  }
  // No prompt was seen, so the exit code, the installer's own words and the download page are what
  // is left to report.
  return std::unexpected(std::string(entry->title) + " не поставилась (код " + std::to_string(run->exit_code) + ")." +
                         part + " Страница загрузки: " + std::string(entry->page));
}

std::expected<nlohmann::json, std::string> install_program(const nlohmann::json& args, const CancelToken* token) {
  return install_program_with(args, token, this_machine_install_environment());
}

}  // namespace nivora::tools::system
