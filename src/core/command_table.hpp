// The command table: every page-to-core command with its kind and argument keys, and argument reading.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora {

using Json = nlohmann::json;

enum class CommandKind { sync, async, blocking };

enum class ArgKind {
  string,
  string_or_null,
  string_list,
  boolean,
  boolean_or_null,
  number,
  integer,
  port_or_null,
  json,
  json_or_null,
  structured,     // a JSON object decoded by the command's own subsystem
  event_channel,  // a channel id the page created for progress events
};

struct ArgSpec {
  std::string key;
  ArgKind kind;
  std::string type;  // for structured arguments: the record's type name
};

struct CommandSpec {
  std::string name;
  CommandKind kind;
  std::vector<ArgSpec> args;
};

// The page's argument error: "invalid args `key` for command `name`: reason".
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Arguments read and checked against the table; bodies take typed values from here.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(Json values) : values_(std::move(values)) {}

  [[nodiscard]] const std::string& string(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> string_list(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key) const;
  [[nodiscard]] double number(std::string_view key) const;
  [[nodiscard]] std::uint64_t integer(std::string_view key) const;
  [[nodiscard]] std::optional<std::uint16_t> optional_port(std::string_view key) const;
  // JSON values, structured records and event channels; null when absent.
  [[nodiscard]] const Json& json(std::string_view key) const;

 private:
  Json values_ = Json::object();
};

class CommandTable {
 public:
  // Reads the table from its configuration document ({"commands": [{name, kind, args}]}).
  [[nodiscard]] static std::expected<CommandTable, std::string> from_json(const Json& document);

  [[nodiscard]] const CommandSpec* find(std::string_view name) const;
  [[nodiscard]] const std::vector<CommandSpec>& commands() const { return commands_; }

  // Reads a call's arguments in table order; the first bad one gives the argument error.
  [[nodiscard]] static std::expected<CommandArgs, std::string> read_args(const CommandSpec& spec, const Json& args);

 private:
  std::vector<CommandSpec> commands_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace nivora
