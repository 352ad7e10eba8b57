// A JSON reader for the wake-word files that refuses a key given twice and tells where a value ends,
// so that a record reader can name the line and column of what it refuses.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace nivora::wake_word {

class StrictDocument {
 public:
  // Only space, tab, line feed and carriage return may stand around the value (a byte-order mark is
  // an error); errors read "<problem> at line L column C".
  [[nodiscard]] static std::expected<StrictDocument, std::string> parse(std::string_view text);

  [[nodiscard]] const nlohmann::json& root() const { return root_; }
  // " at line L column C" for the end of the value at `pointer` (a JSON pointer such as "/runtime").
  [[nodiscard]] std::string where(const std::string& pointer) const;

 private:
  friend class StrictSax;
  std::string text_;
  nlohmann::json root_;
  std::unordered_map<std::string, std::size_t> ends_;  // bytes read when the value ended
};

// " at line L column C" of the byte offset (the character just read) in `text`.
[[nodiscard]] std::string position_text(std::string_view text, std::size_t offset);

// How the reader names a JSON value in a type error: `integer \`-5\``, `string "x"`, `map`, ...
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

}  // namespace nivora::wake_word
