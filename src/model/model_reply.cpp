// Reading the model request records and reducing a chat-completions reply to one ModelReply.
#include "src/model/model_reply.hpp"

#include <functional>

#include "src/core/command_table.hpp"

namespace nivora::model {
namespace {

// What was found, in the reader's words (the same words for every record field).
std::string describe_found(const Json& value) {
  // Numbers are shown as JSON writes them, strings in quotes without escaping, arrays and objects
  // by kind alone: 5 gives "integer `5`" and [1,2] gives "sequence".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string \"" + value.get<std::string>() + "\"";
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// For 5 where a string is due: "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

using Reading = std::optional<std::string>;  // an error message, or nothing when the member was taken

// null is an error here, not an empty string; out is written only on success.
Reading read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}
Reading read_optional_string(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}
// The elements are taken as they are, with no check of their form. null is refused, so a request
// without tools must omit the key or send [].
Reading read_sequence(const Json& value, std::vector<Json>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.assign(value.begin(), value.end());
  return std::nullopt;
}
Reading read_u64(const Json& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  // Parsed text gets here only with a negative number, as nlohmann stores parsed non-negative
  // integers as unsigned; a value built in code from a signed type may be positive. -1 gives
  // "invalid value: integer `-1`, expected u64", while 2048.0 ends below as an invalid type.
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return std::nullopt;
    }
    return "invalid value: " + describe_found(value) + ", expected u64";
  }
  return invalid_type(value, "u64");
}

// One field of a record: its key, how to read it, and whether the record needs it.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  std::function<Reading(const Json&, Record&)> read;
};

// Members in key order (the object's own order); type errors first, then the first missing field
// in declaration order.
template <class Record>
std::expected<Record, std::string> read_record(std::string_view command, const Json& request,
                                               const std::vector<Field<Record>>& fields) {
  auto fail = [&](const std::string& message) { return std::unexpected(argument_error(command, "request", message)); };
  Record record;
  std::vector<bool> seen(fields.size(), false);
  // Unknown keys are ignored. A request that is not an object matches no key and so ends as the
  // first missing field. With {"call_id": 5} the gateway error is about the type of call_id,
  // though task_id is missing too.
  for (const auto& [key, value] : request.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (auto error = fields[i].read(value, record)) return fail(*error);
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return record;
}

// A count: a JSON number written as a non-negative whole number.
std::optional<std::uint64_t> count_at(const Json& reply, const char* pointer) {
  // Other values, such as -3, 12.0 or "12", read as absent and do not fail the reply. contains()
  // goes first because at() throws on a path that is not there.
  const Json::json_pointer path(pointer);
  if (!reply.contains(path)) return std::nullopt;
  const Json& value = reply.at(path);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> string_at(const Json& reply, const char* pointer) {
  const Json::json_pointer path(pointer);
  if (!reply.contains(path) || !reply.at(path).is_string()) return std::nullopt;
  return reply.at(path).get<std::string>();
}

// Only a function object with a string name is demanded; an element without them gives nullopt,
// and the parser drops it.
std::optional<ToolCall> read_tool_call(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto function = element.find("function");
  if (function == element.end() || !function->is_object()) return std::nullopt;
  auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return std::nullopt;
  ToolCall call;
  call.name = name->get<std::string>();
  auto arguments = function->find("arguments");
  // The arguments end up as text in each case. Missing gives "{}", a string is kept without being
  // parsed, and another type is written out as JSON, so the object {"a":1} becomes a string with
  // that text.
  if (arguments == function->end()) {
    call.arguments = "{}";
  } else if (arguments->is_string()) {
    call.arguments = arguments->get<std::string>();
  } else {
    call.arguments = arguments->dump();
  }
  auto id = element.find("id");
  // A call without a string id gets the fixed "tool_call", so two such calls in one reply carry
  // the same id.
  call.id = (id != element.end() && id->is_string()) ? id->get<std::string>() : "tool_call";
  return call;
}

}  // namespace

std::expected<GatewayRequest, std::string> read_gateway_request(std::string_view command, const Json& request) {
  using F = Field<GatewayRequest>;
  // Built once, on the first call. The order decides which missing field is named: for {} it is
  // task_id.
  static const std::vector<F> fields = {
      {"task_id", true, [](const Json& v, GatewayRequest& r) { return read_string(v, r.task_id); }},
      {"call_id", true, [](const Json& v, GatewayRequest& r) { return read_string(v, r.call_id); }},
      {"messages", true, [](const Json& v, GatewayRequest& r) { return read_sequence(v, r.messages); }},
      {"tools", false, [](const Json& v, GatewayRequest& r) { return read_sequence(v, r.tools); }},
      {"model", false, [](const Json& v, GatewayRequest& r) { return read_optional_string(v, r.model); }},
      {"max_tokens", false, [](const Json& v, GatewayRequest& r) { return read_u64(v, r.max_tokens); }},
  };
  return read_record(command, request, fields);
}

std::expected<ModelRequest, std::string> read_model_request(std::string_view command, const Json& request) {
  using F = Field<ModelRequest>;
  // Unlike in the gateway record, call_id may be missing or null here, and model is required.
  static const std::vector<F> fields = {
      {"base_url", true, [](const Json& v, ModelRequest& r) { return read_string(v, r.base_url); }},
      {"api_key", true, [](const Json& v, ModelRequest& r) { return read_string(v, r.api_key); }},
      {"model", true, [](const Json& v, ModelRequest& r) { return read_string(v, r.model); }},
      {"messages", true, [](const Json& v, ModelRequest& r) { return read_sequence(v, r.messages); }},
      {"tools", false, [](const Json& v, ModelRequest& r) { return read_sequence(v, r.tools); }},
      {"max_tokens", false, [](const Json& v, ModelRequest& r) { return read_u64(v, r.max_tokens); }},
      {"call_id", false, [](const Json& v, ModelRequest& r) { return read_optional_string(v, r.call_id); }},
  };
  return read_record(command, request, fields);
}

std::expected<ModelReply, std::string> parse_chat_completion_reply(const Json& reply) {
  const Json::json_pointer message_path("/choices/0/message");
  // contains() on a pointer through a non-container answers false rather than throwing.
  if (!reply.is_structured() || !reply.contains(message_path)) return std::unexpected(std::string(kNoMessage));
  const Json& message = reply.at(message_path);

  ModelReply out;
  // A message that is not an object, null for one, is not an error: no content or calls are taken
  // from it, and the counts are still read.
  if (message.is_object()) {
    auto content = message.find("content");
    if (content == message.end() || content->is_null()) {
      out.content.clear();
    } else if (content->is_string()) {
      out.content = content->get<std::string>();
    } else if (content->is_array()) {
      // Text parts are joined with nothing between them and parts without text are skipped: "ab"
      // and "cd" around an image give "abcd".
      for (const Json& part : *content) {
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text != part.end() && text->is_string()) out.content += text->get_ref<const std::string&>();
      }
    } else {
      // A number, boolean or object cannot be read as text and fails the whole reply, unlike a
      // malformed tool call, which is just dropped.
      return std::unexpected(std::string(kBadContent));
    }
    auto calls = message.find("tool_calls");
    if (calls != message.end() && calls->is_array()) {
      for (const Json& element : *calls) {
        if (auto call = read_tool_call(element)) out.tool_calls.push_back(std::move(*call));
      }
    }
    auto reasoning = message.find("reasoning_content");
    if (reasoning != message.end() && reasoning->is_string()) out.reasoning_content = reasoning->get<std::string>();
  }
  out.input_tokens = count_at(reply, "/usage/prompt_tokens").value_or(0);
  // The first path wins whenever it holds a count, even 0; the nested one matters only if the
  // first is missing or not a count. With 0 in the first and 50 in the second the result is 0.
  out.cached_input_tokens = count_at(reply, "/usage/prompt_cache_hit_tokens")
                                .value_or(count_at(reply, "/usage/prompt_tokens_details/cached_tokens").value_or(0));
  out.finish_reason = string_at(reply, "/choices/0/finish_reason");
  out.output_tokens = count_at(reply, "/usage/completion_tokens").value_or(0);
  // Stays optional, where the other counts fall back to 0, so the serialized reply can leave it
  // out.
  out.reasoning_tokens = count_at(reply, "/usage/completion_tokens_details/reasoning_tokens");
  return out;
}

// ordered_json writes keys in the order they are first assigned, where Json sorts them, so moving
// a line here changes the output. Absent optionals are left out and not written as null.
nlohmann::ordered_json serialize_model_reply(const ModelReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["content"] = reply.content;
  if (reply.reasoning_content) out["reasoning_content"] = *reply.reasoning_content;
  if (reply.finish_reason) out["finish_reason"] = *reply.finish_reason;
  auto calls = nlohmann::ordered_json::array();
  for (const auto& call : reply.tool_calls) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = call.id;
    entry["name"] = call.name;
    // Stays a string holding the arguments' text, not a nested object.
    entry["arguments"] = call.arguments;
    calls.push_back(std::move(entry));
  }
  out["tool_calls"] = std::move(calls);
  out["input_tokens"] = reply.input_tokens;
  out["cached_input_tokens"] = reply.cached_input_tokens;
  out["output_tokens"] = reply.output_tokens;
  if (reply.reasoning_tokens) out["reasoning_tokens"] = *reply.reasoning_tokens;
  if (reply.nivora) out["nivora"] = nlohmann::ordered_json(*reply.nivora);
  return out;
}

}  // namespace nivora::model
