// The demo script, read afresh at every call.
#include "src/conversations/demo_script.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "src/conversations/files.hpp"
#include "tools/paths.hpp"

namespace nivora::conversations {
namespace {

using Json = nlohmann::json;

// The error text leaves out the path, which read_demo_script puts in front. UTF-8 is checked here
// because the plain text route has no JSON parser to do it, and the JSON library by default throws
// when it writes out a badly encoded string.
std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::unexpected(base::os_error_text(text.error()));
  if (!base::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// {"items": [strings]} (other members ignored, `items` exactly once) or [[strings]].
std::expected<std::vector<std::string>, std::string> parse_script(const std::string& text) {
  // Repeated keys are counted during parsing, since the finished object holds just one value per
  // key.
  int items_keys = 0;
  Json value;
  try {
    value = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Depth 1 is a key of the outermost object; in {"a": {"items": 1}} the inner key comes at
      // depth 2 and is not counted. Returning true keeps every parsed value.
      if (depth == 1 && event == Json::parse_event_t::key && parsed == "items") ++items_keys;
      return true;
    });
  } catch (const Json::parse_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  const Json* items = nullptr;
  if (value.is_object()) {
    if (items_keys > 1) return std::unexpected(std::string("duplicate field `items`"));
    auto it = value.find("items");
    if (it == value.end()) return std::unexpected(std::string("missing field `items`"));
    items = &*it;
  } else if (value.is_array()) {
    // The array form gives the fields by position, and there is one field: [["a", "b"]] passes,
    // ["a", "b"] fails with length 2, and ["a"] passes here but fails the sequence check below.
    if (value.size() != 1)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct DemoScriptFile with 1 element");
    items = &value[0];
  } else {
    return std::unexpected(std::string("invalid type, expected struct DemoScriptFile"));
  }
  if (!items->is_array()) return std::unexpected(std::string("invalid type, expected a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *items) {
    // One wrong item rejects the whole script: ["a", 1] fails as a number.
    if (!item.is_string())
      return std::unexpected("invalid type: " + std::string(item.type_name()) + ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> read_demo_script(const char* configured_path) {
  if (configured_path == nullptr) return std::optional<std::vector<std::string>>{};
  const fs::path path(configured_path);
  std::error_code ec;
  // With an error code this doesn't throw; a path that can't be examined counts as no folder, and
  // the file read below reports the problem.
  if (fs::is_directory(path, ec)) {
    const fs::path task = path / "00_TASK.txt";
    auto text = read_utf8(task);
    if (!text) return std::unexpected("Не удалось прочитать " + tools::path_text(task) + ": " + text.error());
    // The whole file becomes one item: only its ends are trimmed, line breaks inside stay.
    std::string item = std::string(base::trim_unicode_space(*text));
    if (item.empty()) return std::unexpected(tools::path_text(task) + " пустой");
    return std::optional<std::vector<std::string>>(std::vector<std::string>{std::move(item)});
  }
  auto text = read_utf8(path);
  if (!text) return std::unexpected("Не удалось прочитать " + tools::path_text(path) + ": " + text.error());
  auto items = parse_script(*text);
  if (!items) return std::unexpected("Плохой JSON в " + tools::path_text(path) + ": " + items.error());
  std::vector<std::string> kept;
  for (const auto& item : *items) {
    std::string trimmed = std::string(base::trim_unicode_space(item));
    // Blank items are dropped without an error, so ["  a ", "", " "] becomes ["a"].
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  // Tested after the dropping, so a list of blanks fails just as [] does and callers never get an
  // empty list.
  if (kept.empty()) return std::unexpected("В " + tools::path_text(path) + " пустой список items");
  return std::optional<std::vector<std::string>>(std::move(kept));
}

}  // namespace nivora::conversations
