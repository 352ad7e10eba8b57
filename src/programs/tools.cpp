/*
 * Starts programs, lists running ones and exchanges text with the clipboard on behalf of tool
 * calls, answering in JSON or with an error sentence. The registration at the end binds tool names
 * to thin adapters, which take the arguments and the app's services from the call and pass them on
 * as raw pointers. The functions behind them keep no state between calls and accept a null
 * service, so each decides what its absence means. Starting a program is the one path with a
 * fallback: a direct start may fail and a catalogue item then takes over.
 */
#include "src/programs/tools.hpp"

#include <set>

#include "base/utf8.hpp"
#include "src/core/app.hpp"
#include "src/core/tool_host.hpp"
#include "src/platform/desktop_apps.hpp"
#include "src/shell_open/opener.hpp"
#include "tools/args.hpp"
#include "tools/paths.hpp"
#include "tools/system/installed_apps.hpp"
#include "tools/system/processes.hpp"
#include "tools/system/program_catalog.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::programs {

namespace sys = tools::system;

namespace {

// Shared by reading and writing: it answers for a missing clipboard service as well as for a
// failed access, so the caller sees one retryable message for both.
constexpr char kClipboardBusy[] = "Буфер обмена сейчас занят другим приложением, попробуйте ещё раз";

}  // namespace

// The suffix of the target alone picks the route: "/a/b.desktop" goes to `desktop`, while anything
// else goes to the opener and never touches `desktop`, which may then be null.
std::expected<void, std::string> open_launchable(const sys::LaunchableApp& item, platform::DesktopApps* desktop) {
  if (!item.target.ends_with(".desktop")) {
    if (auto opened = shell_open::run_opener(item.target); !opened) {
      // The opener's own error is not passed on; every failure here is worded as no_association
      // for this target.
      return std::unexpected(shell_open::shell_open_error(
          static_cast<std::uint32_t>(shell_open::OpenFailure::no_association), item.target));
    }
    return {};
  }
  if (desktop == nullptr) return std::unexpected("ярлык " + item.target + " здесь не запускается");
  return desktop->launch_entry(item.target);
}

// Tries at most two starts. A menu entry is final, with no fallback when it fails; a launchable
// choice skips the direct start; any other kind tries the name as a command first and then the
// item, if the choice carries one.
std::expected<nlohmann::json, std::string> open_application(const nlohmann::json& args,
                                                            const sys::AppLocatorSources& sources,
                                                            platform::DesktopApps* desktop) {
  auto application = tools::required_str_arg(args, "application");
  if (!application) return std::unexpected(application.error());
  // What starts is what the permission card judged (`choose_application`): an application of the menu
  // named exactly starts through its entry, not through a program of that name found elsewhere.
  auto choice = sys::choose_application(*application, sources);
  if (choice.kind == sys::ApplicationChoice::Kind::menu_entry) {
    const sys::LaunchableApp entry{*application, tools::path_text(choice.entry), "start_menu"};
    if (auto opened = open_launchable(entry, desktop); !opened) {
      return std::unexpected("Не удалось запустить «" + *application + "»: " + opened.error());
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["started"] = *application;
    return reply;
  }
  // Filled only by a failed direct start, and read only when there is no item to fall back on.
  std::string first_error;
  if (choice.kind != sys::ApplicationChoice::Kind::launchable) {
    // The whole name is passed as one element and is not split at spaces here, so "foo --bar" is
    // not turned into a program and an option.
    auto started = shell_open::start_detached({*application});
    if (started) {
      nlohmann::json reply = nlohmann::json::object();
      reply["started"] = *application;
      return reply;
    }
    first_error = "Не удалось запустить " + *application + ": " + started.error();
  }
  auto& item = choice.item;
  if (!item) {
    return std::unexpected(first_error +
                           ". Программы с таким именем нет ни в PATH, ни среди ярлыков меню приложений и рабочего "
                           "стола, ни в библиотеке Steam. Проверь название (как подписано в меню) или найди ярлык "
                           "find_files; не повторяй тот же вызов.");
  }
  if (auto opened = open_launchable(*item, desktop); !opened) {
    return std::unexpected("Не удалось запустить «" + item->name + "»: " + opened.error());
  }
  nlohmann::json reply = nlohmann::json::object();
  // Only this path reports `requested` and `via`, because the item's name can differ from what was
  // asked: a request for "foo" answered by an item named "Foo Editor" gives requested "foo",
  // started "Foo Editor".
  reply["requested"] = *application;
  reply["started"] = item->name;
  reply["via"] = item->source;
  return reply;
}

// Merges process names with the owners of top-level windows. The set sorts them and drops exact
// duplicates only: "foo", "foo" and "Foo" leave two names, and `count` is 2. Without a window
// system the process names alone are returned.
nlohmann::json running_apps(platform::WindowSystem* windows) {
  std::set<std::string> names;
  for (auto& name : sys::running_process_names()) names.insert(std::move(name));
  if (windows != nullptr) {
    for (const auto& window : windows->top_windows()) {
      // Windows with no name or the placeholder name are skipped, so they don't show up as an
      // application.
      if (!window.app_name.empty() && window.app_name != platform::kUnknownAppName) names.insert(window.app_name);
    }
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["applications"] = names;
  reply["count"] = names.size();
  return reply;
}

// The text is read first, and its failure ends the call before files are looked at. A missing
// `files` service is no error and gives an empty list.
std::expected<nlohmann::json, std::string> clipboard_read(platform::ClipboardText* text,
                                                          platform::ClipboardFiles* files) {
  if (text == nullptr) return std::unexpected(std::string(kClipboardBusy));
  auto read = text->read_text();
  if (!read) return std::unexpected(std::string(kClipboardBusy));
  std::vector<std::string> paths;
  if (files != nullptr) paths = files->file_paths();
  nlohmann::json reply = nlohmann::json::object();
  reply["files"] = paths;
  reply["has_files"] = !paths.empty();
  bool truncated = false;
  // Two levels are told apart: the outer result, checked above, says whether the read worked, and
  // the inner optional whether there was text. No text gives null, while an empty string gives ""
  // with `has_text` false.
  if (*read) {
    std::string value = **read;
    // Length is measured and cut with the UTF-8 helpers rather than in bytes, so multi-byte text
    // isn't judged by its byte size. Text exactly at the limit stays whole and is not marked
    // truncated.
    if (base::utf8_count(value) > kClipboardTextLimit) {
      value = std::string(base::utf8_prefix(value, kClipboardTextLimit));
      truncated = true;
    }
    // Must come before the next line, which moves `value` away.
    reply["has_text"] = !value.empty();
    reply["text"] = std::move(value);
  } else {
    reply["has_text"] = false;
    reply["text"] = nullptr;
  }
  reply["truncated"] = truncated;
  return reply;
}

// The argument is checked before the clipboard, so a bad call gets its own error even when no
// clipboard service exists.
std::expected<nlohmann::json, std::string> clipboard_write(const nlohmann::json& args, platform::ClipboardText* text) {
  auto value = tools::required_str_arg(args, "text");
  if (!value) return std::unexpected(value.error());
  if (text == nullptr) return std::unexpected(std::string(kClipboardBusy));
  if (auto written = text->write_text(*value); !written) {
    // A rejection gets its own sentence because the busy message would invite a retry; all other
    // write errors are reported as busy.
    if (written.error() == platform::ClipboardError::rejected) {
      return std::unexpected(std::string("Система не приняла данные в буфер обмена"));
    }
    return std::unexpected(std::string(kClipboardBusy));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["written_chars"] = base::utf8_count(*value);
  return reply;
}

namespace {

std::expected<nlohmann::json, std::string> open_application_tool(const tools::ToolCall& call) {
  return open_application(call.args(), sys::this_machine_app_locator_sources(),
                          app_of(call).services().desktop_apps.get());
}
nlohmann::json get_running_apps_tool(const tools::ToolCall& call) {
  return running_apps(app_of(call).services().windows.get());
}
std::expected<nlohmann::json, std::string> clipboard_read_tool(const tools::ToolCall& call) {
  const auto& services = app_of(call).services();
  return clipboard_read(services.clipboard_text.get(), services.clipboard_files.get());
}
std::expected<nlohmann::json, std::string> clipboard_write_tool(const tools::ToolCall& call) {
  return clipboard_write(call.args(), app_of(call).services().clipboard_text.get());
}

}  // namespace

// The wrapper has to match the function's return type: the adapters returning std::expected go
// through `value`, and the one returning bare JSON goes through `plain_value`.
void register_program_tools(tools::ToolRegistry& registry) {
  registry.add({"open_application", {}, tools::value(open_application_tool)});
  registry.add({"get_running_apps", {}, tools::plain_value(get_running_apps_tool)});
  registry.add({"installed_apps", {}, tools::plain_value(sys::installed_apps)});
  registry.add({"install_program", {}, tools::value(sys::install_program)});
  registry.add({"clipboard_read", {}, tools::value(clipboard_read_tool)});
  registry.add({"clipboard_write", {}, tools::value(clipboard_write_tool)});
}

}  // namespace nivora::programs
