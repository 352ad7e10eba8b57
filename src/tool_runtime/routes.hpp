// The router's routes to the application's own tools, by exact name and by name family.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/tool_runtime/tool_runtime.hpp"
#include "tools/tool_reply.hpp"

namespace nivora {

// What a route's handler is given: the application, the request as the page sent it, the stop token.
struct ToolCall {
  App& app;
  const ToolRequest& request;
  const tools::CancelToken* token;  // none when the request has no call id
};

struct ProducedFile {
  std::string path;
  std::string kind;  // named by the handler
};
struct ValueWithImages {
  Json value;
  std::vector<std::string> images;
};
struct ValueWithFile {
  Json value;
  std::optional<ProducedFile> file;
};
struct ValueWithScreenshot {
  Json value;
  std::optional<std::string> image;
};
struct PathsAndValue {
  std::vector<std::string> paths;
  Json value;
};
struct WrittenDocument {
  std::string path;
  std::optional<std::string> backup_id;
  Json extra;
};

template <class T>
using Handled = std::expected<T, std::string>;

// Handler shapes: the type decides the reply and its artifacts; a null handler is not connected yet
// and its names answer the unknown-tool error.
namespace route {
struct Value { Handled<Json> (*run)(const ToolCall&); };
struct PlainValue { Json (*run)(const ToolCall&); };
struct Images { Handled<ValueWithImages> (*run)(const ToolCall&); };
struct File { Handled<ValueWithFile> (*run)(const ToolCall&); };
struct Screenshot { Handled<ValueWithScreenshot> (*run)(const ToolCall&); };
struct Paths { Handled<PathsAndValue> (*run)(const ToolCall&); };
struct Document { Handled<WrittenDocument> (*run)(const ToolCall&); };
struct VideoRender { Handled<Json> (*run)(const ToolCall&); };   // artifacts: `output` (file), `cover` (image)
struct VideoPreview { Handled<Json> (*run)(const ToolCall&); };  // artifacts: every `stills[].path` (image)
// A whole browser call: the action (name without "browser_") and the browser session id are given.
struct Browser {
  Handled<tools::ToolReply> (*run)(const ToolCall&, std::string_view action, std::string_view session);
};
}  // namespace route

using RouteHandler = std::variant<route::Value, route::PlainValue, route::Images, route::File, route::Screenshot,
                                  route::Paths, route::Document, route::VideoRender, route::VideoPreview>;

struct NamedRoute {
  std::string_view name;
  RouteHandler handler;
};
struct FamilyRoute {
  std::string_view family;
  bool (*matches)(std::string_view name);  // null while not connected
  RouteHandler handler;
};

// The connection points, one line each, in routes.cpp.
struct CoreRoutes {
  route::Browser browser;
  route::Images read_pdf_ocr;
  std::span<const NamedRoute> application;  // by exact name, before the Excel family
  FamilyRoute excel;
  std::span<const NamedRoute> office;       // live Word, conversion, installer
  FamilyRoute mail;
  FamilyRoute ui_automation;
  FamilyRoute computer;
};
[[nodiscard]] const CoreRoutes& core_routes();

// The reply a handler's result gives under its shape.
[[nodiscard]] Handled<tools::ToolReply> run_route(const RouteHandler& handler, const ToolCall& call);
[[nodiscard]] bool route_connected(const RouteHandler& handler);

}  // namespace nivora
