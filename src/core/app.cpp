// Page-call dispatch, shell operations, event fan-out and the second-instance hand-over.
#include "src/core/app.hpp"

#include <unistd.h>

#include "tools/trace.hpp"

namespace nivora {

// `commands_` is built from `context_.commands` and `runtime_`, which works because both members
// are declared before it in the class; keep that order. The shell is held by reference and must
// outlive this object. It is also connected as the first event sink, ahead of those added later.
App::App(AppContext context, platform::Shell& shell, LaunchFacts launch, PlatformServices services)
    : context_(std::move(context)),
      shell_(shell),
      launch_(std::move(launch)),
      services_(std::move(services)),
      commands_(context_.commands, runtime_) {
  add_event_sink([this](const std::optional<std::string>& label, std::string_view event, const Json& payload) {
    shell_.emit(label, event, payload);
  });
}

App::~App() = default;

void App::add_event_sink(EventSink sink) {
  std::lock_guard lock(sinks_mutex_);
  sinks_.push_back(std::move(sink));
}

// Sinks are called on a copy of the list, after the lock is released, so a sink may itself emit or
// add a sink without deadlock. One added meanwhile gets the next event, not this one. The calls
// run on the caller's thread, in the order the sinks were added.
void App::emit(const std::optional<std::string>& label, std::string_view event, const Json& payload) {
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(sinks_mutex_);
    sinks = sinks_;
  }
  for (const auto& sink : sinks) sink(label, event, payload);
}

void App::send_to_channel(const std::string& window_label, const Json& channel, const Json& message) {
  // A channel argument without an `id` is dropped silently, as there is nothing to address the
  // message to.
  if (!channel.is_object() || !channel.contains("id")) return;
  emit(window_label, "nivora://channel", Json{{"id", channel["id"]}, {"message", message}});
}

void App::dispatch(platform::PageCall call) {
  // The grant check comes before any routing, so shell operations and commands are both covered by
  // it, and a refused call is answered with the reason.
  const auto verdict = context_.capabilities->check(call.window_label, call.name, call.origin);
  if (verdict != Capabilities::Verdict::allowed) {
    call.reply(std::unexpected(Json(Capabilities::refusal(verdict, call.name))));
    return;
  }
  if (call.name.starts_with("event.") || call.name.starts_with("window.")) {
    run_shell_operation(call);
    return;
  }
  const std::string name = call.name;
  // invoke takes the reply only when it handles the call; keep a copy for the not-found answer.
  ReplySink reply = call.reply;
  // `args` are moved here, so after a failed invoke only the copies made above, `name` and
  // `reply`, may be used.
  if (!commands_.invoke(name, std::move(call.args), CommandContext{call.window_label}, std::move(call.reply))) {
    reply(std::unexpected(Json("Command " + name + " not found")));
  }
}

void App::run_shell_operation(platform::PageCall& call) {
  const Json& args = call.args;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  auto payload = [&]() -> Json { return args.is_object() && args.contains("payload") ? args["payload"] : Json(); };

  if (call.name == "event.emit" || call.name == "event.emit_to") {
    const auto event = text_arg("event");
    const auto target = text_arg("label");
    if (!event || event->empty()) {
      call.reply(std::unexpected(Json("invalid args `event` for command `" + call.name + "`: expected a string")));
      return;
    }
    // A missing label has to be refused, because emit takes an empty label to mean every window.
    if (call.name == "event.emit_to" && !target) {
      call.reply(std::unexpected(Json("invalid args `label` for command `event.emit_to`: expected a string")));
      return;
    }
    // A label passed to plain `event.emit` is ignored, and a missing payload is sent as null.
    emit(call.name == "event.emit" ? std::nullopt : target, *event, payload());
    call.reply(Json());
    return;
  }
  // Window operations act on the calling window and run on the UI thread.
  const std::string operation = call.name.substr(std::string_view("window.").size());
  // The reply and the label are moved or copied into the task, since `call` is only a reference
  // and may be gone when the UI thread gets to it.
  auto reply = std::move(call.reply);
  shell_.post_to_ui([this, label = call.window_label, operation, reply = std::move(reply)] {
    if (operation == "is_visible" || operation == "is_maximized") {
      const auto state = operation == "is_visible" ? shell_.window_visible(label) : shell_.window_maximized(label);
      // An empty state means that no such window exists; a state of false is a valid answer and is
      // returned as such.
      if (state) return reply(Json(*state));
      return reply(std::unexpected(Json("window not found")));
    }
    if (!shell_.window_operation(label, operation)) return reply(std::unexpected(Json("window not found")));
    reply(Json());
  });
}

void App::set_deep_link_handler(std::function<bool(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  deep_link_handler_ = std::move(handler);
}

bool App::handle_deep_link(const std::vector<std::string>& arguments) {
  std::function<bool(const std::vector<std::string>&)> handler;
  {
    std::lock_guard lock(hooks_mutex_);
    handler = deep_link_handler_;
  }
  // With no handler set this is false, so the launch is treated as having no deep link. The
  // handler runs outside the lock and may replace itself.
  return handler && handler(arguments);
}

void App::add_last_task_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  last_task_hooks_.push_back(std::move(hook));
}

// The hooks are copied, not taken out, so they run again each time this is called.
void App::run_last_task_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks = last_task_hooks_;
  }
  for (const auto& hook : hooks) hook();
}

void App::on_second_instance(const std::vector<std::string>& arguments) {
  // A deep link (the OAuth return) is kept for the page and always brings the main window; otherwise
  // the capsule on screen pulses, and without one the main window comes forward.
  const bool deep_link = handle_deep_link(arguments);
  // The link has already been handled on the calling thread; only its result crosses to the UI
  // thread. The pulse is not even tried for a deep link, and when it answers true the main window
  // is left alone.
  shell_.post_to_ui([this, deep_link] {
    if (deep_link) {
      tools::trace_note_line("launch", "second instance: ссылка возврата, показываю окно задач");
    } else if (second_instance_pulse_ && second_instance_pulse_()) {
      tools::trace_note_line("launch", "second instance: капсула на экране, пульс");
      return;
    } else {
      tools::trace_note_line("launch", "second instance: показываю окно задач");
    }
    if (main_window_opener_) {
      main_window_opener_();
    } else {
      shell_.show_window("main");
    }
  });
}

void register_core_commands(App& app) {
  auto& commands = app.commands();
  // Copied once at registration, so the command does not depend on `app` later.
  const bool autostart = app.launch().autostart;
  commands.set_body("app_launched_by_autostart",
                    [autostart](const CommandArgs&, const CommandContext&) -> CommandReply { return Json(autostart); });
  commands.set_body("notifications_open_settings", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    return command_error("Настройки уведомлений открываются только на macOS.");
  });
  commands.set_body("remote_device_name", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    char name[256] = {};
    // One byte less than the buffer is offered, so a cut-off name still ends in a zero. A failure
    // is answered with an empty name, not an error.
    if (gethostname(name, sizeof name - 1) != 0) return Json("");
    return Json(std::string(name));
  });
  commands.set_body("trace_note", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    tools::trace_note_command(args.string("scope"), args.string("message"));
    return Json();
  });
}

platform::ShellConfig shell_config(const AppContext& context) {
  return {context.config.app_scheme, context.config.windows, context.assets};
}

}  // namespace nivora
