// The strict reader: nlohmann's SAX parser over an iterator that counts the bytes read.
#include "src/wake_word/strict_json.hpp"

#include <iterator>
#include <vector>

namespace nivora::wake_word {

namespace {

using Json = nlohmann::json;

// Counts how far the parser has read, so that each parse event knows where it happened.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The next byte to hand out; it equals the end of the text once all is read.
  const char* at = nullptr;
  const char* base = nullptr;
  // Points at a counter owned by the caller, so that copies of the iterator made inside the parser
  // still report to the same place.
  std::size_t* read = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    // The count is set from the distance to `base` instead of being incremented, so it stays a
    // true offset whichever copy moves.
    ++at;
    *read = static_cast<std::size_t>(at - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

std::string parse_problem(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing ..."
  const auto colon = what.find(": ");
  // Cuts at the first ": ", which ends the library's own prefix and position; the caller appends a
  // position in this reader's format. A text without that mark is kept whole.
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

// Receives parse events in text order and builds the document's tree while noting, per JSON
// pointer, how many bytes had been read when each value ended. Returning false from an event stops
// the parser. The stack holds raw pointers into the tree; they stay valid because only the
// innermost open container gains children, so no array moves its elements while one of them is
// still open.
class StrictSax {
 public:
  StrictSax(StrictDocument& doc, const std::size_t& read) : doc_(doc), read_(read) {}

  bool null() { return value(Json()); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    Json* made = place(Json::object());
    stack_.push_back({made, path_.size()});
    return true;
  }
  bool key(std::string& k) {
    Json& object = *stack_.back().value;
    // Checked when the key arrives, before its value can overwrite the earlier one. The check
    // covers one object only: {"a":1,"b":{"a":2}} is accepted.
    if (object.contains(k)) return fail("duplicate field `" + k + "`");
    // One slot is enough, because place() uses the key for its value before a nested object can
    // bring the next one.
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Json* made = place(Json::array());
    stack_.push_back({made, path_.size()});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The first problem is kept. The last byte read sits at count minus one, and the zero test
    // keeps the unsigned subtraction from wrapping on empty input.
    if (!error_) error_ = parse_problem(ex.what()) + position_text(doc_.text_, read_ == 0 ? 0 : read_ - 1);
    return false;
  }

  std::optional<std::string> error_;

 private:
  // An open container and the length of its own pointer text, to which path_ is cut back between
  // children.
  struct Open {
    Json* value;
    std::size_t path_size;
  };

  // JSON pointer escaping: the key "a/b~c" becomes "a~1b~0c". Without it the key "a/b" would share
  // a path with "b" inside "a". Working character by character keeps an added "~" from being
  // escaped again.
  static std::string escape(const std::string& key) {
    std::string out;
    for (char c : key) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
    return out;
  }

  // Places a new value under the open container (or as the root) and enters its path.
  Json* place(Json made) {
    if (stack_.empty()) {
      doc_.root_ = std::move(made);
      path_.clear();
      return &doc_.root_;
    }
    Json& parent = *stack_.back().value;
    // Drops what the previous sibling left behind, for example "/list/0" back to "/list", before
    // the new step is added.
    path_.resize(stack_.back().path_size);
    if (parent.is_object()) {
      path_ += "/" + escape(key_);
      return &(parent[key_] = std::move(made));
    }
    // The size before the push is the new element's index, so the path must be built first.
    path_ += "/" + std::to_string(parent.size());
    parent.push_back(std::move(made));
    return &parent.back();
  }
  bool value(Json v) {
    // place() also sets path_, so it has to run before the end is recorded under that path.
    place(std::move(v));
    doc_.ends_[path_] = read_;
    return true;
  }
  bool close() {
    // path_ may still name the last child here; the container's own path is restored before its
    // end is recorded and its entry popped.
    path_.resize(stack_.back().path_size);
    doc_.ends_[path_] = read_;
    stack_.pop_back();
    return true;
  }
  bool fail(std::string problem) {
    error_ = std::move(problem) + position_text(doc_.text_, read_ == 0 ? 0 : read_ - 1);
    return false;
  }

  StrictDocument& doc_;
  const std::size_t& read_;
  std::vector<Open> stack_;
  std::string path_;
  std::string key_;
};

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(offset + 1, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<StrictDocument, std::string> StrictDocument::parse(std::string_view text) {
  StrictDocument doc;
  // The copy comes first: the iterators below point into it, and error positions as well as later
  // where() calls are worked out from it.
  doc.text_ = std::string(text);
  // The library would skip a byte-order mark silently, so it has to be refused before parsing
  // starts.
  if (doc.text_.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + position_text(doc.text_, 0));
  std::size_t read = 0;
  StrictSax sax(doc, read);
  const char* base = doc.text_.data();
  CountingIterator first{base, base, &read};
  CountingIterator last{base + doc.text_.size(), base, &read};
  // The final `true` makes the parser demand the end of input after the value, so trailing text is
  // an error.
  const bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || sax.error_) return std::unexpected(sax.error_.value_or("invalid JSON"));
  return doc;
}

std::string StrictDocument::where(const std::string& pointer) const {
  auto it = ends_.find(pointer);
  // A pointer that names no value falls back to the end of the text.
  const std::size_t read = it == ends_.end() ? text_.size() : it->second;
  return position_text(text_, read == 0 ? 0 : read - 1);
}

std::string describe_json_value(const Json& value) {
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
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace nivora::wake_word
