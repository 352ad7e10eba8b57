/*
 * Serves the agent's tools for opening files, folders and web links, printing, and looking up the
 * default program for an extension, and answers the page commands that open or show paths. A tool
 * call goes from the registry to its handler, which checks its arguments, runs a desktop program
 * or asks a platform service, and returns either a JSON reply or an error text in Russian. Both
 * sides open paths through open_with_shell, but only the agent's tools add to the record of what
 * the agent opened. Platform services are fetched from the app on each call and passed down as raw
 * pointers.
 */
#include "src/shell_open/tools.hpp"

#include "base/text.hpp"
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"
#include "src/platform/app_chooser.hpp"
#include "src/platform/desktop_apps.hpp"
#include "src/shell_open/file_manager.hpp"
#include "src/shell_open/opener.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"
#include "tools/system/app_locator.hpp"
#include "tools/system/desktop_entries.hpp"
#include "tools/system/external_program.hpp"
#include "tools/system/program_locator.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::shell_open {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sys = tools::system;

namespace {

constexpr char kPrintNote[] =
    "Файл отправлен программе, которая его печатает; сам принтер и число копий выбирает система";
// Ends the print errors raised once the file has been found: lp missing, lp not started, or lp
// exiting with a non-zero code.
constexpr char kPrintAdvice[] = "откройте файл и напечатайте из программы";

// An absent text becomes JSON null, so the key stays in the reply instead of disappearing.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The desktop-file id of the default program for a MIME type: xdg-mime, which follows the
// desktop's own rules, else the platform's reading of the MIME associations.
std::optional<std::string> default_desktop_id(const std::string& mime, platform::DesktopApps* desktop) {
  if (auto xdg_mime = sys::find_program_binary("xdg-mime", sys::this_machine_locator_sources())) {
    // A run with exit code 0 settles the question. The platform's associations are asked only when
    // xdg-mime is not found, fails to run or exits with another code.
    auto run = sys::run_external_program(xdg_mime->string(), {"query", "default", mime}, 10s, nullptr, {});
    if (run && run->exit_code == 0) {
      const std::string id = sys::trim(run->stdout_text);
      // Blank output with exit code 0 means no default is set, and that answer stands: the
      // fallback below is not tried.
      if (id.empty()) return std::nullopt;
      return id;
    }
  }
  return desktop != nullptr ? desktop->default_application(mime) : std::nullopt;
}

}  // namespace

std::expected<nlohmann::json, std::string> open_file(const nlohmann::json& args, platform::AppChooser* chooser) {
  auto path = tools::required_str_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto opened = open_with_shell(*path, chooser); !opened) return std::unexpected(opened.error());
  // Recorded only after a successful open, with the path exactly as the caller gave it, so a
  // failed open adds nothing to the record.
  remember_opened_by_agent(*path);
  nlohmann::json reply = nlohmann::json::object();
  reply["opened"] = *path;
  return reply;
}

std::expected<nlohmann::json, std::string> open_url(const nlohmann::json& args) {
  auto url = tools::required_str_arg(args, "url");
  if (!url) return std::unexpected(url.error());
  const std::string trimmed = sys::trim(*url);
  // The lower-cased copy serves only the scheme checks, so "HTTPS" passes as "https". The opener
  // and the reply get the trimmed original, because the path and query of an address can depend on
  // letter case.
  const std::string lowered = base::ascii_lower(trimmed);
  // Must come before the http(s) test, which would also refuse a file: address but without telling
  // the agent which tools show a local page.
  if (lowered.starts_with("file:")) {
    return std::unexpected(std::string(
        "open_url открывает только сайты http(s). Локальную страницу покажи человеку так: open_file с путём к .html — "
        "откроется в его браузере по умолчанию; или browser_open с этим file:// и show: true"));
  }
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    return std::unexpected(std::string("open_url принимает только ссылки http(s)"));
  }
  // This waits for the opener up to run_opener's default patience of 10 seconds. Its exit status
  // is not passed on: every failure gets the message for no_association.
  if (auto opened = run_opener(trimmed); !opened) {
    return std::unexpected(shell_open_error(static_cast<std::uint32_t>(OpenFailure::no_association), trimmed));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["opened"] = trimmed;
  return reply;
}

std::expected<nlohmann::json, std::string> print_file(const nlohmann::json& args) {
  auto path = tools::required_str_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto absolute = tools::absolute_path(*path);
  if (!absolute) return std::unexpected(absolute.error());
  const std::string shown = tools::path_text(*absolute);
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing out of the tool.
  if (!fs::exists(*absolute, ec)) return std::unexpected("Файл не найден: " + shown);
  auto lp = sys::find_program_binary("lp", sys::this_machine_locator_sources());
  if (!lp) {
    return std::unexpected("Печать не запустилась: на компьютере нет системы печати CUPS (команды lp) — " +
                           std::string(kPrintAdvice));
  }
  // The path is absolute, so it can never be taken for an option of lp.
  auto run = sys::run_external_program(lp->string(), {absolute->string()}, 60s, nullptr, {});
  if (!run) return std::unexpected("Печать не запустилась: " + run.error() + " — " + std::string(kPrintAdvice));
  // Exit code 0 means lp took the job, not that paper came out, which is why the success reply
  // carries kPrintNote.
  if (run->exit_code != 0) {
    std::string reason = sys::output_tail(*run, 400);
    // Keeps the message readable when lp fails without printing anything: the code is then
    // followed by this general reason.
    if (reason.empty()) reason = "система печати не приняла файл";
    return std::unexpected("Печать не запустилась (код " + std::to_string(run->exit_code) + "): " + reason + " — " +
                           std::string(kPrintAdvice));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["note"] = kPrintNote;
  reply["printed"] = shown;
  return reply;
}

std::expected<nlohmann::json, std::string> default_app_for(const nlohmann::json& args, platform::DesktopApps* desktop) {
  auto read = tools::required_str_arg(args, "extension");
  if (!read) return std::unexpected(read.error());
  // Brings the spellings to one form: " XLSX " and ".xlsx" both become ".xlsx".
  std::string extension = base::lower_text(sys::trim(*read));
  if (!extension.starts_with('.')) extension.insert(0, ".");
  // A lone "." has size 1 and is refused. Spaces and slashes are refused because the extension is
  // appended to "file" below and the result must stay a plain file name.
  if (extension.size() < 2 || extension.find_first_of(" /\\") != std::string::npos) {
    return std::unexpected(std::string("Нужно расширение вида .xlsx"));
  }
  // Every key is filled in first, so the early returns below give a reply of the same shape, with
  // available false and the unknown values null.
  nlohmann::json reply = nlohmann::json::object();
  reply["app_name"] = nullptr;
  reply["available"] = false;
  reply["command"] = nullptr;
  reply["executable"] = nullptr;
  reply["extension"] = extension;
  reply["prog_id"] = nullptr;
  // The MIME type the shared MIME database gives a file name with this extension.
  const auto mime = desktop != nullptr ? desktop->mime_type_of_name("file" + extension) : std::nullopt;
  if (!mime) return reply;
  const auto id = default_desktop_id(*mime, desktop);
  if (!id) return reply;
  // Knowing the id is enough for available. If no desktop entry is found for it, app_name, command
  // and executable stay null.
  reply["available"] = true;
  reply["prog_id"] = *id;
  if (auto entry = sys::find_desktop_entry(sys::application_folders(), *id)) {
    if (!sys::trim(entry->name).empty()) reply["app_name"] = entry->name;
    if (!entry->exec.empty()) {
      reply["command"] = entry->exec;
      const std::string program = sys::command_program(entry->exec);
      // Only the last path component is reported: a program of "/usr/bin/foo" gives "foo". An
      // empty name, as from an empty program, becomes null.
      const std::string name = fs::path(program).filename().string();
      reply["executable"] = text_or_null(name.empty() ? std::nullopt : std::optional<std::string>(name));
    }
  }
  return reply;
}

namespace {

// Adapts open_file to the registry by taking the chooser from the app behind the call. The pointer
// may be null, in which case open_with_shell works without a chooser.
std::expected<Json, std::string> open_file_tool(const tools::ToolCall& call) {
  return open_file(call.args(), app_of(call).services().app_chooser.get());
}
std::expected<Json, std::string> default_app_for_tool(const tools::ToolCall& call) {
  return default_app_for(call.args(), app_of(call).services().desktop_apps.get());
}

}  // namespace

// The path entries name the arguments that the router's cancel_gate checks against the workspace
// before a handler runs. A tool that gains a path argument must declare it here, or the guard will
// not look at it.
void register_shell_open_tools(tools::ToolRegistry& registry) {
  using enum tools::PathUse;
  registry.add({"open_url", {}, tools::value(open_url)});
  // One handler for both: a folder opens like a file.
  registry.add({"open_file", {{"path", read}}, tools::value(open_file_tool)});
  registry.add({"open_folder", {{"path", read}}, tools::value(open_file_tool)});
  registry.add({"print_file", {{"path", read}}, tools::value(print_file)});
  registry.add({"default_app_for", {}, tools::value(default_app_for_tool)});
}

// The command bodies keep a reference to the app, so it must outlive them. On success the commands
// that open or show something answer null.
void register_shell_open(App& app) {
  app.commands().set_body("open_path", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // Unlike the open_file tool, this does not call remember_opened_by_agent, so paths opened from
    // the page stay out of the agent's record.
    if (auto opened = open_with_shell(args.string("path"), app.services().app_chooser.get()); !opened) {
      return command_error(opened.error());
    }
    return nullptr;
  });
  app.commands().set_body("open_path_with", [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
    auto existing = existing_path_arg(args.string("path"));
    if (!existing) return command_error(existing.error());
    auto* chooser = app.services().app_chooser.get();
    if (chooser == nullptr) return command_error("Не удалось открыть диалог выбора приложения (код 0)");
    auto chosen = chooser->choose_and_open(fs::path(*existing));
    if (!chosen) {
      // Cancelling puts 1223 in the message and any other chooser failure puts 0, the same code as
      // having no chooser at all.
      const auto code = chosen.error().cancelled ? static_cast<std::uint32_t>(OpenFailure::cancelled) : 0u;
      return command_error("Не удалось открыть диалог выбора приложения (код " + std::to_string(code) + ")");
    }
    return nullptr;
  });
  app.commands().set_body("show_path_in_folder",
                          [&app](const CommandArgs& args, const CommandContext&) -> CommandReply {
                            auto shown = show_path_in_folder(args.string("path"), app.services().file_manager.get());
                            if (!shown) return command_error(shown.error());
                            return nullptr;
                          });
  // For the permission card of open_application: whether the text starts an installed application.
  app.commands().set_body("application_installed", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    const auto choice = tools::system::choose_application(args.string("application"),
                                                          tools::system::this_machine_app_locator_sources());
    return Json{{"installed", choice.installed_application()}};
  });
}

}  // namespace nivora::shell_open
