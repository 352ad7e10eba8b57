// The command layer: routes a page's command to its body, kind by kind, and answers exactly once.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/core/command_table.hpp"
#include "src/core/runtime.hpp"
#include "src/platform/page_calls.hpp"

namespace nivora {

// What the layer supplies besides the page's arguments.
struct CommandContext {
  std::string window_label;  // the calling window, as the shell identified it
};

using CommandBody = std::function<CommandReply(const CommandArgs&, const CommandContext&)>;
// A body that answers through the reply sink instead of its return value: it starts its work and
// returns, and the work answers later, from any thread, exactly once. It holds no thread while it
// waits (execute_tool: the tool runs on one blocking-pool thread and answers from there, or the
// user's stop answers at once from the stopping thread).
using DeferredBody = std::function<void(const CommandArgs&, const CommandContext&, ReplySink reply)>;

[[nodiscard]] inline CommandReply command_error(std::string message) {
  return std::unexpected(Json(std::move(message)));
}
// A failure with a machine code beside its text, as the record {code, message, status: 0} (the shape
// of the backend's error records, which the page's error helpers read alike): the page decides by the
// code and shows or logs the text as it is.
[[nodiscard]] inline CommandReply command_error(std::string_view code, std::string message) {
  return std::unexpected(Json{{"code", std::string(code)}, {"message", std::move(message)}, {"status", 0}});
}

// A fixed record (an ordered_json, as files keep it) in the bridge's one JSON type, converted in
// memory: no text round trip.
[[nodiscard]] inline Json page_json(const nlohmann::ordered_json& value) {
  return Json(value);
}

// A result whose JSON text the body made itself (a long list kept as text, such as the chat heads): the
// reply's text takes it as it is, with no value tree built and written out again. It must be one valid
// JSON value; only the page's reply text reads it (it is no value to look into).
[[nodiscard]] Json raw_json(std::string_view text);

// The text a page receives for a reply: {"ok":true,"value":…} or {"ok":false,"error":…}, written
// straight from the reply (invalid UTF-8 replaced), with no copy of it. Every window's bridge and the
// test mode's channel send exactly this.
[[nodiscard]] std::string reply_envelope(const CommandReply& reply);

// How long an asynchronous body may hold its thread. `briefly`: it answers from memory or the local
// disk and shares the small async pool. `on_network`: it waits on the network or another process
// (HTTP requests, the secret store's D-Bus calls) and runs on the runtime's pool sized for waiting.
enum class BodyWaits { briefly, on_network };

class CommandLayer {
 public:
  CommandLayer(std::shared_ptr<const CommandTable> table, Runtime& runtime);

  // Connects a body to a command of the table. A name outside the table, or a second body for the
  // same name, is a programming error and is refused with false.
  bool set_body(std::string_view name, CommandBody body, BodyWaits waits = BodyWaits::briefly);
  // The same for a body that answers through the sink; it is started where the table's kind says and
  // must return at once.
  bool set_deferred_body(std::string_view name, DeferredBody body);
  [[nodiscard]] bool has_body(std::string_view name) const;

  // `invoke_handler`: true when the name is a served command (the reply will come exactly once,
  // maybe later, on another thread); false when it is not handled and `reply` was not called.
  bool invoke(std::string_view name, Json args, CommandContext context, ReplySink reply);

  [[nodiscard]] const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  Runtime& runtime_;
  mutable std::shared_mutex mutex_;
  struct Entry {
    CommandBody body;  // empty for a deferred body
    DeferredBody deferred;
    BodyWaits waits = BodyWaits::briefly;
  };
  std::unordered_map<std::string, Entry> bodies_;
};

}  // namespace nivora
