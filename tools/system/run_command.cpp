#include "tools/system/run_command.hpp"

#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/background_jobs.hpp"
#include "tools/cancel.hpp"
#include "tools/command_guard.hpp"
#include "tools/path_env.hpp"
#include "tools/process.hpp"
#include "tools/system/screening.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr auto kReaderGrace = 500ms;
// How long a killed group may take to die before it is left to a reaper thread.
constexpr auto kKillBound = 2s;

// The collector's script. Its own standard error goes nowhere while it waits (a shell reports a child
// killed by a signal, "Terminated", on its standard error, and a redirection written on a command
// still holds then); a subshell takes the real standard error back and execs "$0 -c "$1"", one
// program start, which the collector waits for. The command's shell is then what it would have been:
// $0 is /bin/sh, no positional parameters, standard input from /dev/null, no descriptor but the three
// standard ones, and it is no subreaper (that does not pass to a forked child). Its status (128 + N
// when signal N ended it) goes to descriptor 3, and the collector lets go of the output pipes; it
// stays until its standard input ends, so what the command left in the background stays below it
// (adopted there) for a stop of the task or the exit to find. Its input ends early only when the
// application is gone without ending it (a crash): the collector then ends its group, which holds what
// the command left unless it moved to a session of its own. Let go of normally, nothing is left in it.
constexpr char kOrphanCollectorScript[] =
    "exec 4>&2 2>/dev/null\n"
    "(exec 2>&4 4>&- 3>&-; exec \"$0\" -c \"$1\" </dev/null)\n"
    "s=$?\n"
    "exec 1>/dev/null 4>&-\n"
    "echo \"$s\" >&3\n"
    "exec 3>&-\n"
    "read -r line\n"
    "kill -KILL 0\n"
    "exit \"$s\"";

constexpr char kDestructiveRefusal[] =
    "Команда отклонена: она уничтожает корень диска или домашний каталог целиком. Агент такие операции не "
    "выполняет — при реальной необходимости сделайте это вручную.";

constexpr char kForkBombRefusal[] =
    "Команда отклонена: в ней функция запускает сама себя через конвейер или в фоне без конца (fork-бомба) — это "
    "займёт все процессы системы. Агент такие команды не выполняет.";

constexpr char kHiddenCodeRefusal[] =
    "Команда отклонена: она передаёт оболочке или интерпретатору раскодированный текст (base64 -d и подобное), и что "
    "он сделает, проверить до запуска нельзя. Напиши саму команду открытым текстом.";

std::string removal_note(const std::vector<std::string>& removed) {
  std::string list;
  for (const auto& entry : removed) {
    if (!list.empty()) list += ", ";
    list += entry;
  }
  return "Перед запуском из команды убрано: " + list +
         ". У run_command нет клавиатуры — пейджер или пауза ждали бы нажатия до таймаута. Вывод и так приходит "
         "целиком (до 50 000 символов), не добавляй их в команды.";
}

std::string timeout_message(const std::string& final_command, std::chrono::seconds limit, const std::string& out,
                            const std::string& err) {
  std::string text;
  if (auto call = detect_interactive_call(base::lower_text(final_command))) {
    text += "Похоже, команда ждала ввода с клавиатуры (" + *call +
            "): у run_command нет ни клавиатуры, ни окна, и такая команда висит до таймаута. Интерактивные команды не "
            "запускай — значения передавай аргументами (choice /T 1 /D Y, параметры вместо Read-Host, "
            "-Confirm:$false), а длинный вывод не листай через more: он и так приходит целиком. ";
  }
  text += "Команда не завершилась за " + std::to_string(limit.count()) +
          " с и была остановлена. Долгоживущие процессы (сервер, watch, REPL) не запускай на переднем плане: на "
          "Windows — `start \"\" /b <команда>`, на macOS и Linux — `<команда> &`, а состояние проверяй отдельной "
          "короткой командой. Установку программ и конвертацию в фон не уводи: install_program и convert_file сами "
          "ждут сколько нужно, а зависшую программу повтор не оживит. Если команда просто долгая, повтори её с "
          "timeout_seconds (до " +
          std::to_string(kLargestCommandLimit.count()) + ").";
  if (!out.empty()) text += " stdout: " + cut_chars(out, kTimeoutMessageCutChars);
  if (!err.empty()) text += " stderr: " + cut_chars(err, kTimeoutMessageCutChars);
  return text;
}

// Removes a trailing pager or pause from the command, or from the script of a PowerShell line.
template <class Strip>
bool strip_in_command_or_script(std::string& command, Strip strip) {
  if (auto kept = strip(command, false)) {
    command = std::move(kept->first);
    return true;
  }
  if (auto span = powershell_script_span(command)) {
    const std::string script = command.substr(span->start, span->end - span->start);
    if (auto kept = strip(script, true)) {
      command = replace_script_span(command, *span, kept->first);
      return true;
    }
  }
  return false;
}

}  // namespace

std::chrono::seconds command_time_limit(const nlohmann::json& args) {
  if (!args.is_object()) return kDefaultCommandLimit;
  const auto it = args.find("timeout_seconds");
  if (it == args.end()) return kDefaultCommandLimit;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return std::chrono::seconds(std::clamp<std::uint64_t>(v, 1, kLargestCommandLimit.count()));
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return kDefaultCommandLimit;
    return std::chrono::seconds(std::clamp<std::int64_t>(v, 1, kLargestCommandLimit.count()));
  }
  return kDefaultCommandLimit;
}

std::expected<nlohmann::json, ToolError> run_command(const nlohmann::json& args, const CancelToken* token,
                                                     std::string_view task_id) {
  auto read = required_str_arg(args, "command");
  if (!read) return std::unexpected(read.error());
  std::string command = std::move(*read);

  {
    std::string cwd;
    if (args.is_object()) {
      if (auto it = args.find("cwd"); it != args.end() && it->is_string()) cwd = it->get<std::string>();
    }
    switch (screen_command(command, process_shell_context(std::move(cwd)))) {
      case CommandVerdict::destroys:
        return std::unexpected(ToolError(std::string(kDestructiveRefusal), ToolCode::refused));
      case CommandVerdict::fork_bomb:
        return std::unexpected(ToolError(std::string(kForkBombRefusal), ToolCode::refused));
      case CommandVerdict::hidden_code:
        return std::unexpected(ToolError(std::string(kHiddenCodeRefusal), ToolCode::refused));
      case CommandVerdict::runs:
        break;
    }
  }
  if (auto refusal = guard_store_in_command(command))
    return std::unexpected(ToolError(std::move(*refusal), ToolCode::refused));

  const auto limit = command_time_limit(args);

  std::vector<std::string> removed;
  std::string stage;
  if (strip_in_command_or_script(
          command, [&](const std::string& text, bool in_script) -> std::optional<std::pair<std::string, std::string>> {
            auto found = strip_trailing_pager(text, in_script);
            if (!found) return std::nullopt;
            stage = found->stage;
            return std::pair{std::move(found->kept), found->stage};
          })) {
    removed.push_back("«| " + stage + "»");
  }
  if (strip_in_command_or_script(
          command, [](const std::string& text, bool) -> std::optional<std::pair<std::string, std::string>> {
            auto kept = strip_trailing_pause(text);
            if (!kept) return std::nullopt;
            return std::pair{std::move(*kept), std::string()};
          })) {
    removed.push_back("«pause»");
  }

  const auto program = first_command_token(command);
  if (is_powershell_program(program.token) && base::lower_text(command).find("-noni") == std::string::npos) {
    command.insert(program.end, " -NonInteractive");
  }

  ChildSpec spec;
  // The command's shell runs under a shell of ours that collects the orphans of the tree, so a stop or
  // the time limit also kills what left with setsid or a double fork.
  spec.argv = {"/bin/sh", "-c", kOrphanCollectorScript, "/bin/sh", command};
  spec.collect_orphans = true;
  spec.hold_after_status = true;
  if (args.is_object()) {
    if (auto it = args.find("cwd"); it != args.end() && it->is_string()) spec.cwd = it->get<std::string>();
  }
  spec.path_value = path_value_for_children(system_path_sources());

  // The output is read on this thread while it waits: no reader threads for a short command.
  auto started = ChildProcess::spawn(spec, ChildProcess::OutputReading::caller);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<ChildProcess> child = std::move(*started);
  const auto out = child->output();
  const auto err = child->errors();

  if (token != nullptr && !child->attach(*token)) {
    ChildProcess::kill_and_reap(std::move(child), kKillBound);
    return std::unexpected(ToolError(kStoppedByUser, ToolCode::stopped));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (is_cancelled(token)) {
      ChildProcess::kill_and_reap(std::move(child), kKillBound);
      return std::unexpected(ToolError(kStoppedByUser, ToolCode::stopped));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child->kill_tree();
      child->finish_reading(kReaderGrace);
      ChildProcess::kill_and_reap(std::move(child), kKillBound);
      const std::string stdout_text = decode_output(*out, std::chrono::milliseconds(0));
      const std::string stderr_text = decode_output(*err, std::chrono::milliseconds(0));
      return std::unexpected(ToolError(timeout_message(command, limit, stdout_text, stderr_text), ToolCode::timeout));
    }
    const auto step = std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now);
    if (!child->wait_exit_reading(std::chrono::ceil<std::chrono::milliseconds>(step))) continue;

    child->finish_reading(kReaderGrace);
    int code = 0;
    if (const auto status = child->command_status()) {
      code = *status;
      child->detach_call();
      if (child->has_living_descendants()) {
        // Left in the background: kept under the collector until a stop of the task or the exit.
        keep_background_jobs(task_id, std::move(child));
      } else {
        child->release();
        (void)child->wait();
      }
    } else {
      code = child->wait();  // detaches from the call before reaping
    }
    if (is_cancelled(token)) return std::unexpected(ToolError(kStoppedByUser, ToolCode::stopped));
    const std::string stdout_text = decode_output(*out, std::chrono::milliseconds(0));
    const std::string stderr_text = decode_output(*err, std::chrono::milliseconds(0));
    nlohmann::json reply = nlohmann::json::object();
    reply["exit_code"] = static_cast<std::int32_t>(code);
    reply["stdout"] = cut_chars(stdout_text, kReplyCutChars);
    reply["stderr"] = cut_chars(stderr_text, kReplyCutChars);
    reply["success"] = code == 0;
    if (!removed.empty()) reply["note"] = removal_note(removed);
    return reply;
  }
}

std::expected<nlohmann::json, ToolError> run_command_tool(const ToolCall& call) {
  return run_command(call.args(), call.token, call.request.task_id.value_or(""));
}

}  // namespace nivora::tools::system
