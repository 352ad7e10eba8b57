// The XML reader on expat, without namespace processing so that names stay as written.
#include "tools/docx/xml_reader.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace nivora::tools::docx {
namespace {

// Feeds a text in memory to expat piece by piece and turns its callbacks into XmlEvents for the
// caller's handler. read_xml hands expat a pointer to one ReaderState, which each callback casts
// back; the element, text and CDATA callbacks build an event with its raw span and pass it to
// deliver. A handler's stop and a refused DOCTYPE both abort the parser, so read_xml looks at the
// state's flags to tell them from a syntax error.
struct ReaderState {
  XML_Parser parser = nullptr;
  // Must be the very text given to XML_Parse, since expat's byte offsets are used as indexes into
  // it.
  std::string_view input;
  const XmlHandler* handler = nullptr;
  bool stopped_by_handler = false;
  bool empty_pending = false;  // the start of an empty-element tag was reported; swallow its end
  bool in_cdata = false;
  std::optional<std::string> refusal;
};

// The index runs from the start of the whole input, across XML_Parse calls; expat's negative
// answer for no position becomes 0.
std::size_t raw_offset(const ReaderState& s) {
  const XML_Index index = XML_GetCurrentByteIndex(s.parser);
  return index < 0 ? 0 : static_cast<std::size_t>(index);
}

std::size_t raw_length(const ReaderState& s) {
  const int count = XML_GetCurrentByteCount(s.parser);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

// Expat may still make some callbacks after XML_StopParser, such as the end of an empty element,
// so the first test keeps them from the handler.
void deliver(ReaderState& s, const XmlEvent& event) {
  if (s.stopped_by_handler || s.refusal) return;
  if (!(*s.handler)(event)) {
    s.stopped_by_handler = true;
    XML_StopParser(s.parser, XML_FALSE);
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& s = *static_cast<ReaderState*>(data);
  XmlEvent event;
  event.name = name;
  event.attributes = attributes;
  event.offset = raw_offset(s);
  event.length = raw_length(s);
  // Expat reports <a/> and <a></a> alike, so the raw bytes decide. The std::min keeps substr from
  // throwing on an offset past the input.
  const std::string_view raw = s.input.substr(std::min(event.offset, s.input.size()), event.length);
  if (raw.ends_with("/>")) {
    event.kind = XmlEventKind::empty;
    // Expat calls on_end for this element right after on_start, with nothing between, so one flag
    // is enough at any depth.
    s.empty_pending = true;
  } else {
    event.kind = XmlEventKind::start;
  }
  deliver(s, event);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<ReaderState*>(data);
  if (s.empty_pending) {
    s.empty_pending = false;
    return;
  }
  XmlEvent event;
  event.kind = XmlEventKind::end;
  event.name = name;
  event.offset = raw_offset(s);
  event.length = raw_length(s);
  deliver(s, event);
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<ReaderState*>(data);
  XmlEvent event;
  event.kind = XmlEventKind::text;
  event.text = std::string_view(text, static_cast<std::size_t>(std::max(length, 0)));
  event.offset = raw_offset(s);
  event.length = raw_length(s);
  event.in_cdata = s.in_cdata;
  // A reference comes as its resolved character while the span stays raw: &amp; gives a text of
  // one character and a length of 5. Inside CDATA an ampersand is plain text.
  event.reference = !s.in_cdata && event.offset < s.input.size() && s.input[event.offset] == '&';
  deliver(s, event);
}

void cdata_marker(void* data, XmlEventKind kind) {
  auto& s = *static_cast<ReaderState*>(data);
  s.in_cdata = kind == XmlEventKind::cdata_start;
  XmlEvent event;
  event.kind = kind;
  event.offset = raw_offset(s);
  event.length = raw_length(s);
  deliver(s, event);
}

void XMLCALL on_cdata_start(void* data) {
  cdata_marker(data, XmlEventKind::cdata_start);
}
void XMLCALL on_cdata_end(void* data) {
  cdata_marker(data, XmlEventKind::cdata_end);
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<ReaderState*>(data);
  // Set before the stop so that deliver drops later events and read_xml reports this text instead
  // of expat's abort error.
  s.refusal = "объявление DOCTYPE не допускается";
  XML_StopParser(s.parser, XML_FALSE);
}

// Expat counts columns from 0 and lines from 1, hence the + 1 on the column alone.
std::string position_text(XML_Parser parser) {
  return " (строка " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", позиция " +
         std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ")";
}

}  // namespace

std::expected<void, XmlError> read_xml(std::string_view text, const XmlHandler& handler) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return std::unexpected(XmlError{"не хватило памяти для разбора XML", false});
  ReaderState state;
  state.parser = parser.get();
  state.input = text;
  state.handler = &handler;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  XML_SetCdataSectionHandler(parser.get(), &on_cdata_start, &on_cdata_end);
  XML_SetStartDoctypeDeclHandler(parser.get(), &on_doctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes its length as an int, so the input goes in pieces of 64 MiB: a text of 100 MiB
  // takes two calls, the second with 36 MiB and the last flag.
  constexpr std::size_t kChunk = 1u << 26;
  std::size_t at = 0;
  // The body runs once even for an empty text, so expat sees the end of input and reports the
  // missing root element.
  do {
    const std::size_t n = std::min(kChunk, text.size() - at);
    const bool last = at + n == text.size();
    const auto status = XML_Parse(parser.get(), text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    if (status == XML_STATUS_ERROR) {
      // Both kinds of abort arrive as XML_STATUS_ERROR, so they are sorted out before the error
      // code is read.
      if (state.refusal) return std::unexpected(XmlError{*state.refusal + position_text(parser.get()), false});
      if (state.stopped_by_handler) return {};
      const XML_Error code = XML_GetErrorCode(parser.get());
      return std::unexpected(XmlError{std::string(XML_ErrorString(code)) + position_text(parser.get()),
                                      code == XML_ERROR_UNDEFINED_ENTITY});
    }
    if (state.stopped_by_handler) return {};
    at += n;
  } while (at < text.size());
  return {};
}

// The view points into expat's own memory, which holds only during the handler's call; copy the
// value to keep it longer.
std::optional<std::string_view> attribute_value(const XmlEvent& tag, std::string_view name) {
  if (tag.attributes == nullptr) return std::nullopt;
  for (const char** a = tag.attributes; a[0] != nullptr; a += 2) {
    if (name == a[0]) return std::string_view(a[1]);
  }
  return std::nullopt;
}

}  // namespace nivora::tools::docx
