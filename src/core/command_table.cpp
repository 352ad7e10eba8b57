// Command table loading and argument reading with the page-facing error texts.
#include "src/core/command_table.hpp"

#include <cmath>
#include <limits>

namespace nivora {

namespace {

// Matches exactly, case included; from_json turns nullopt into a load error that names the
// command.
std::optional<CommandKind> parse_kind(std::string_view text) {
  if (text == "sync") return CommandKind::sync;
  if (text == "async") return CommandKind::async;
  if (text == "blocking") return CommandKind::blocking;
  return std::nullopt;
}

// A new argument kind needs a row here and a case in check_value, and a place in is_optional if it
// may be null or left out.
std::optional<ArgKind> parse_arg_kind(std::string_view text) {
  static const std::pair<std::string_view, ArgKind> kKinds[] = {
      {"string", ArgKind::string},
      {"string_or_null", ArgKind::string_or_null},
      {"string_list", ArgKind::string_list},
      {"boolean", ArgKind::boolean},
      {"boolean_or_null", ArgKind::boolean_or_null},
      {"number", ArgKind::number},
      {"integer", ArgKind::integer},
      {"port_or_null", ArgKind::port_or_null},
      {"json", ArgKind::json},
      {"json_or_null", ArgKind::json_or_null},
      {"structured", ArgKind::structured},
      {"event_channel", ArgKind::event_channel},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// What came instead, without the value itself: a wrongly typed password must not be echoed back.
std::string json_type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + json_type_word(value) + ", expected " + std::string(expected);
}

// For these kinds read_args treats null and a missing key alike and stores nothing, so the
// optional getters return nullopt and json gives its null.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::string_or_null || kind == ArgKind::boolean_or_null || kind == ArgKind::port_or_null ||
         kind == ArgKind::json_or_null;
}

// Checks one present, non-null value against its kind; the reason on failure.
std::optional<std::string> check_value(const ArgSpec& spec, const Json& value) {
  switch (spec.kind) {
    case ArgKind::string:
    case ArgKind::string_or_null:
      if (!value.is_string()) return invalid_type(value, "a string");
      return std::nullopt;
    case ArgKind::string_list:
      if (!value.is_array()) return invalid_type(value, "a sequence");
      // An empty list passes. The reason names the type of the first bad element: ["a", 3] gives
      // "invalid type: integer, expected a string".
      for (const auto& element : value) {
        if (!element.is_string()) return invalid_type(element, "a string");
      }
      return std::nullopt;
    case ArgKind::boolean:
    case ArgKind::boolean_or_null:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      return std::nullopt;
    case ArgKind::number:
      // Whole numbers pass too: 3 is accepted, and CommandArgs::number returns 3.0.
      if (!value.is_number()) return invalid_type(value, "f64");
      return std::nullopt;
    case ArgKind::integer:
      // The JSON parser keeps whole numbers from zero up as unsigned and negative ones as signed,
      // and is_number_integer is true for both, so the unsigned test must come first. 5 passes, -1
      // is reported as negative, and 5.0 is a float and fails on its type.
      if (value.is_number_unsigned()) return std::nullopt;
      if (value.is_number_integer()) return "invalid value: negative integer, expected u64";
      return invalid_type(value, "u64");
    case ArgKind::port_or_null:
      if (value.is_number_unsigned()) {
        // 65535 passes and 65536 is refused; optional_port relies on this bound when it narrows
        // the value to 16 bits.
        if (value.get<std::uint64_t>() > 65535) return "invalid value: integer out of range, expected u16";
        return std::nullopt;
      }
      if (value.is_number_integer()) return "invalid value: negative integer, expected u16";
      return invalid_type(value, "u16");
    case ArgKind::json:
    case ArgKind::json_or_null:
      return std::nullopt;
    case ArgKind::structured:
      if (!value.is_object()) return invalid_type(value, "struct " + spec.type);
      return std::nullopt;
    case ArgKind::event_channel:
      // contains must come before value["id"]: on a const Json, indexing a missing key is
      // undefined behaviour.
      if (!value.is_object() || !value.contains("id") || !value["id"].is_number_unsigned()) {
        return invalid_type(value, "a channel object with a numeric id");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// The first bad entry ends the load with its error, so a returned table holds every entry of the
// document.
std::expected<CommandTable, std::string> CommandTable::from_json(const Json& document) {
  CommandTable table;
  if (!document.is_object() || !document.contains("commands") || !document["commands"].is_array()) {
    return std::unexpected("command table: no \"commands\" list");
  }
  for (const auto& entry : document["commands"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      return std::unexpected("command table: an entry without a name");
    }
    CommandSpec spec;
    spec.name = entry["name"].get<std::string>();
    // A missing kind reads as empty text, which parse_kind refuses.
    auto kind = parse_kind(entry.value("kind", ""));
    if (!kind) return std::unexpected("command table: bad kind for " + spec.name);
    spec.kind = *kind;
    for (const auto& arg : entry.value("args", Json::array())) {
      auto arg_kind = parse_arg_kind(arg.value("kind", ""));
      if (!arg_kind || !arg.contains("key")) return std::unexpected("command table: bad argument of " + spec.name);
      spec.args.push_back(ArgSpec{arg["key"].get<std::string>(), *arg_kind, arg.value("type", "")});
    }
    if (table.index_.contains(spec.name)) return std::unexpected("command table: " + spec.name + " twice");
    // The position is taken before push_back, so the first command gets 0, and the name is read
    // before spec is moved away. Positions, unlike pointers, stay right when the vector grows.
    table.index_.emplace(spec.name, table.commands_.size());
    table.commands_.push_back(std::move(spec));
  }
  return table;
}

// The result points into commands_, so it must not outlive the table. A table name outside the
// length range loads but is never found, so a shorter or longer command name needs the range
// widened first.
const CommandSpec* CommandTable::find(std::string_view name) const {
  // Names outside 9..28 characters are never commands; the rest is an exact, case-sensitive match.
  if (name.size() < 9 || name.size() > 28) return nullptr;
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &commands_[it->second];
}

// Copies only the keys that the table lists, so a body never sees an extra key the page sent.
std::expected<CommandArgs, std::string> CommandTable::read_args(const CommandSpec& spec, const Json& args) {
  Json values = Json::object();
  for (const auto& arg : spec.args) {
    const Json* found = nullptr;
    // Arguments that are not an object count as having no keys: a command whose arguments are all
    // optional still accepts them, and any other reports its first required key as missing.
    if (args.is_object()) {
      if (auto it = args.find(arg.key); it != args.end()) found = &*it;
    }
    if (found == nullptr || found->is_null()) {
      if (is_optional(arg.kind)) continue;
      if (found != nullptr && arg.kind == ArgKind::json) {
        values[arg.key] = nullptr;  // a JSON value may itself be null
        continue;
      }
      // A null for a required key is not missing: it goes on to check_value, which for a string
      // says "invalid type: null, expected a string".
      if (found == nullptr) {
        return std::unexpected(
            argument_error(spec.name, arg.key, "command " + spec.name + " missing required key " + arg.key));
      }
    }
    if (auto reason = check_value(arg, *found)) return std::unexpected(argument_error(spec.name, arg.key, *reason));
    values[arg.key] = *found;
  }
  return CommandArgs(std::move(values));
}

// The getters rely on read_args having stored the key with the matching kind: here at throws for
// an absent key and get_ref for another type. The reference lives no longer than these arguments.
const std::string& CommandArgs::string(std::string_view key) const {
  return values_.at(std::string(key)).get_ref<const std::string&>();
}

std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> CommandArgs::string_list(std::string_view key) const {
  return values_.at(std::string(key)).get<std::vector<std::string>>();
}

bool CommandArgs::boolean(std::string_view key) const {
  return values_.at(std::string(key)).get<bool>();
}

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->get<bool>();
}

double CommandArgs::number(std::string_view key) const {
  return values_.at(std::string(key)).get<double>();
}

std::uint64_t CommandArgs::integer(std::string_view key) const {
  return values_.at(std::string(key)).get<std::uint64_t>();
}

std::optional<std::uint16_t> CommandArgs::optional_port(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

// An absent key and a stored null look the same to the caller; the static null lets absence be
// returned by reference too.
const Json& CommandArgs::json(std::string_view key) const {
  static const Json kNull;
  auto it = values_.find(key);
  return it == values_.end() ? kNull : *it;
}

}  // namespace nivora
