// A streaming XML reader for workbook parts: elements, attributes and character data, one event at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace nivora::tools::sheets {

// Fills `buffer` with up to `capacity` bytes; 0 at the end of the input.
using XmlSource = std::function<std::expected<std::size_t, base::Failure>(char* buffer, std::size_t capacity)>;

// The document is read in chunks, so a part of any size is read in bounded memory. Document type declarations are
// refused (no entity can be defined, so nothing expands); the five predefined entities and character references
// are resolved. Texts and attribute values come out as XML reads them: line ends normalised to LF, and bytes that
// are not UTF-8 replaced by U+FFFD. Views handed out stay valid until the next call of next().
class XmlReader {
 public:
  enum class Event { Start, End, Text, Done };

  explicit XmlReader(XmlSource source);
  explicit XmlReader(std::string_view document);

  [[nodiscard]] std::expected<Event, base::Failure> next();

  // Start and End: the qualified name, and the name without its prefix.
  [[nodiscard]] std::string_view name() const { return name_; }
  [[nodiscard]] std::string_view local_name() const;
  // Start: true when the element closes itself (an End event with the same name follows).
  [[nodiscard]] bool self_closing() const { return self_closing_; }
  // Start: an attribute by its qualified name, references resolved; nothing when absent.
  [[nodiscard]] std::optional<std::string> attr(std::string_view qualified) const;
  // Start: an attribute by its name without prefix.
  [[nodiscard]] std::optional<std::string> attr_local(std::string_view local) const;
  // Start: every attribute as written (value not resolved).
  [[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& raw_attrs() const { return attrs_; }
  // Text: character data with references resolved (CDATA sections included as they are).
  [[nodiscard]] const std::string& text() const { return text_; }
  // Text: the number of the start tags open around the current event.
  [[nodiscard]] std::size_t depth() const { return depth_; }

  // Skips to the end of the element just started (its End event consumed).
  [[nodiscard]] std::expected<void, base::Failure> skip_element();

  // Bytes of input consumed so far: right after the last event.
  [[nodiscard]] std::size_t consumed() const { return consumed_base_ + pos_; }
  // Offset of the "<" of the last start or end tag read (a self-closing element's End shares its Start's offset).
  [[nodiscard]] std::size_t tag_start() const { return tag_start_; }

 private:
  std::expected<bool, base::Failure> fill();  // false at end of input
  std::expected<std::optional<Event>, base::Failure> read_tag();
  std::expected<void, base::Failure> parse_attrs(std::string_view inside);

  XmlSource source_;
  std::string buffer_;
  std::string_view view_;  // the unread input is view_.substr(pos_)
  std::size_t pos_ = 0;
  std::size_t consumed_base_ = 0;
  std::size_t tag_start_ = 0;
  bool eof_ = false;
  bool pending_end_ = false;
  std::size_t depth_ = 0;
  std::string_view name_;
  std::vector<std::string> stack_;
  bool self_closing_ = false;
  std::vector<std::pair<std::string_view, std::string_view>> attrs_;
  std::string text_;
  std::string scratch_;  // a run of text with its line ends normalised
};

// Resolves the predefined entities and character references of an attribute value or text; an error for an
// unknown or malformed reference.
[[nodiscard]] std::expected<void, base::Failure> append_unescaped(std::string& out, std::string_view raw);
// Escapes text for element content (& < >) or, with `attribute`, also quotes and control white space.
[[nodiscard]] std::string xml_escape(std::string_view text, bool attribute = false);

}  // namespace nivora::tools::sheets
