// Command routing: exact-name lookup, argument reading, and running by the table's kind.
#include "src/core/command_layer.hpp"

#include <exception>

#include "tools/trace.hpp"

namespace nivora {

CommandLayer::CommandLayer(std::shared_ptr<const CommandTable> table, Runtime& runtime)
    : table_(std::move(table)), runtime_(runtime) {}

bool CommandLayer::set_body(std::string_view name, CommandBody body, BodyWaits waits) {
  if (table_->find(name) == nullptr) return false;
  std::unique_lock lock(mutex_);
  return bodies_.emplace(std::string(name), Entry{std::move(body), waits}).second;
}

bool CommandLayer::has_body(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return bodies_.contains(std::string(name));
}

static CommandReply run_body(const CommandSpec& spec, const CommandBody& body, const Json& args,
                             const CommandContext& context) {
  auto read = CommandTable::read_args(spec, args);
  if (!read) return command_error(read.error());
  try {
    return body(*read, context);
  } catch (const std::exception& e) {
    // A body must answer with values; an escaped exception is a bug, reported rather than lost.
    tools::trace_note_line("commands", spec.name + ": исключение в обработчике: " + e.what());
    return command_error("Внутренняя ошибка команды " + spec.name + ": " + e.what());
  }
}

bool CommandLayer::invoke(std::string_view name, Json args, CommandContext context, ReplySink reply) {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return false;
  CommandBody body;
  BodyWaits waits = BodyWaits::briefly;
  {
    std::shared_lock lock(mutex_);
    auto it = bodies_.find(spec->name);
    // A command whose subsystem is not built answers like an unknown one, never with a fake success.
    if (it == bodies_.end()) return false;
    body = it->second.body;
    waits = it->second.waits;
  }
  switch (spec->kind) {
    case CommandKind::sync:
      reply(run_body(*spec, body, args, context));
      break;
    case CommandKind::async: {
      auto task = [spec, body = std::move(body), args = std::move(args), context = std::move(context),
                   reply = std::move(reply)] { reply(run_body(*spec, body, args, context)); };
      if (waits == BodyWaits::on_network) {
        runtime_.spawn_network(std::move(task));
      } else {
        runtime_.spawn(std::move(task));
      }
      break;
    }
    case CommandKind::blocking:
      runtime_.spawn_blocking([spec, body = std::move(body), args = std::move(args), context = std::move(context),
                               reply = std::move(reply)] { reply(run_body(*spec, body, args, context)); });
      break;
  }
  return true;
}

}  // namespace nivora
