// Command routing: exact-name lookup, argument reading, and running by the table's kind.
#include "src/core/command_layer.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora {

namespace {

// The binary subtype that marks a raw_json result.
constexpr std::uint64_t kRawJsonSubtype = 0x4a534f4e;  // "JSON"

}  // namespace

Json raw_json(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());  // the same type: one block copy
  return Json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kRawJsonSubtype);
}

std::string reply_envelope(const CommandReply& reply) {
  const Json& inner = reply ? *reply : reply.error();
  std::string text = reply ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  if (inner.is_binary() && inner.get_binary().has_subtype() && inner.get_binary().subtype() == kRawJsonSubtype) {
    // Copied as one block: appended through the vector's iterators, the bytes went one by one into a
    // temporary string first, which for the chat heads of many chats cost more than making them.
    const auto& bytes = inner.get_binary();
    text.reserve(text.size() + bytes.size() + 1);
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    text += inner.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  text += '}';
  return text;
}

CommandLayer::CommandLayer(std::shared_ptr<const CommandTable> table, Runtime& runtime)
    : table_(std::move(table)), runtime_(runtime) {}

bool CommandLayer::set_body(std::string_view name, CommandBody body, BodyWaits waits) {
  if (table_->find(name) == nullptr) return false;
  std::unique_lock lock(mutex_);
  return bodies_.emplace(std::string(name), Entry{std::move(body), {}, waits}).second;
}

bool CommandLayer::set_deferred_body(std::string_view name, DeferredBody body) {
  if (table_->find(name) == nullptr) return false;
  std::unique_lock lock(mutex_);
  return bodies_.emplace(std::string(name), Entry{{}, std::move(body), BodyWaits::briefly}).second;
}

bool CommandLayer::has_body(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return bodies_.contains(std::string(name));
}

namespace {

// Inside a catch block: a body must answer with values, so an escaped exception is a bug: a panic
// record (with the stack) and an error reply, never a lost call.
CommandReply escaped_exception(const CommandSpec& spec) {
  tools::report_caught_exception("command " + spec.name);
  std::string what = "исключение";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  tools::trace_note_line("commands", spec.name + ": исключение в обработчике: " + what);
  return command_error("Внутренняя ошибка команды " + spec.name + ": " + what);
}

CommandReply run_body(const CommandSpec& spec, const CommandBody& body, const Json& args,
                      const CommandContext& context) {
  auto read = CommandTable::read_args(spec, args);
  if (!read) return command_error(read.error());
  try {
    return body(*read, context);
  } catch (...) {
    return escaped_exception(spec);
  }
}

// Starts a deferred body; the sink answers once, so an exception after the body's own answer is only
// traced.
void start_deferred(const CommandSpec& spec, const DeferredBody& body, const Json& args, const CommandContext& context,
                    ReplySink reply) {
  auto read = CommandTable::read_args(spec, args);
  if (!read) return reply(command_error(read.error()));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ReplySink once = [answered, reply = std::move(reply)](CommandReply result) {
    if (!answered->exchange(true)) reply(std::move(result));
  };
  try {
    body(*read, context, once);
  } catch (...) {
    once(escaped_exception(spec));
  }
}

}  // namespace

bool CommandLayer::invoke(std::string_view name, Json args, CommandContext context, ReplySink reply) {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return false;
  CommandBody body;
  DeferredBody deferred;
  BodyWaits waits = BodyWaits::briefly;
  {
    std::shared_lock lock(mutex_);
    auto it = bodies_.find(spec->name);
    // A command whose subsystem is not built answers like an unknown one, never with a fake success.
    if (it == bodies_.end()) return false;
    body = it->second.body;
    deferred = it->second.deferred;
    waits = it->second.waits;
  }
  if (deferred) {
    auto start = [spec, deferred = std::move(deferred), args = std::move(args), context = std::move(context),
                  reply = std::move(reply)]() mutable {
      start_deferred(*spec, deferred, args, context, std::move(reply));
    };
    switch (spec->kind) {
      case CommandKind::sync:
        start();
        break;
      case CommandKind::async:
        runtime_.spawn(std::move(start));
        break;
      case CommandKind::blocking:
        runtime_.spawn_blocking(std::move(start));
        break;
    }
    return true;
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
