// A streaming XML reader over text in memory: one event per tag or piece of text, with the event's raw
// byte span, element names as written (prefix included, namespaces not resolved). A document type
// declaration is refused, so no DTD, internal entity or external entity is ever read.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::tools::docx {

enum class XmlEventKind {
  start,  // <a ...>
  end,    // </a>
  empty,  // <a .../>
  text,   // character data, or one entity or character reference (`reference` set)
  cdata_start,
  cdata_end,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::text;
  std::string_view name;              // start, end, empty
  const char** attributes = nullptr;  // start, empty: name, value, name, value, …, null (values resolved)
  std::string_view text;              // text: the characters it stands for
  bool reference = false;             // text: an entity or character reference
  bool in_cdata = false;              // text: inside a CDATA section
  std::size_t offset = 0;             // raw bytes of the event in the input
  std::size_t length = 0;
};

struct XmlError {
  std::string text;
  bool undefined_entity = false;  // a reference to an entity that is not defined
};

// Handlers answer false to stop the reading early (which is not an error).
using XmlHandler = std::function<bool(const XmlEvent&)>;

// Reads the whole text as UTF-8, whatever its declaration says; end tags are checked against their
// start tags. The error text carries the line and column.
[[nodiscard]] std::expected<void, XmlError> read_xml(std::string_view text, const XmlHandler& handler);

// The value of the first attribute of a start or empty tag whose qualified name is `name` exactly.
[[nodiscard]] std::optional<std::string_view> attribute_value(const XmlEvent& tag, std::string_view name);

}  // namespace nivora::tools::docx
