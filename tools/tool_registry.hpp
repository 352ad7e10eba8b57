// The tool registry: every tool the core serves is registered once, by its owner, with its name, its
// handler, its path arguments (read or written) and its result kind. The router runs calls through
// it, the workspace guard reads the path arguments from it, and the manifest the engine reads is
// generated from it at build time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tools/tool_reply.hpp"

namespace nivora::tools {

class CancelToken;

// What the page sends with `execute_tool`.
struct ToolRequest {
  std::string name;
  Json args;  // null when absent
  std::optional<std::string> workspace_guard;
  std::optional<std::string> call_id;
  std::optional<std::string> task_id;
  std::optional<std::string> browser_session_id;
};

// The application a core handler acts in. The tools library never looks inside; the core's
// handlers reach their application through it (src/core/tool_host.hpp).
class ToolHost {
 public:
  virtual ~ToolHost() = default;
};

// One call as a handler sees it.
struct ToolCall {
  const ToolRequest& request;
  const CancelToken* token = nullptr;  // none when the request has no call id
  ToolHost* host = nullptr;            // none outside the application (library tests and tools)

  [[nodiscard]] const Json& args() const { return request.args; }
  [[nodiscard]] const std::string& name() const { return request.name; }
};

template <class T>
using ToolOutcome = std::expected<T, ToolError>;
// The plain form most handlers return: their data, or the text of a failure with its kind.
using ToolResult = std::expected<Json, base::Failure>;

// ---- path arguments -------------------------------------------------------------------------------

enum class PathUse : std::uint8_t { read, write };

// An argument that names a file or folder. `key` is "name" for a string argument, "name[]" for a list
// of strings, and "name[].member" for a string member of each object of a list.
struct PathArg {
  std::string_view key;
  PathUse use = PathUse::read;
};

// Calls `each` with every path text the argument holds in `args`, in order; values of another JSON
// type are passed over.
void for_each_path_value(const PathArg& arg, const Json& args, const std::function<void(const std::string&)>& each);

// ---- result kinds ---------------------------------------------------------------------------------
// The handler's type is its result kind: it decides how the result becomes the reply and which
// produced-file artifacts it carries. A handler is connected only under the kind it really has.

struct WrittenFileCount {
  std::string path;
  std::optional<std::string> backup_id;
  std::uint64_t replaced = 0;
};
struct WrittenFileDetails {
  std::string path;
  std::optional<std::string> backup_id;
  Json extra;
};
struct PageFiles {
  std::vector<std::string> paths;
  std::optional<std::string> backup_id;
  Json object;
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

// A handler function takes the call (`const ToolCall&`), or the arguments (`const Json&`), or the
// arguments and the stop token (`const Json&, const CancelToken*`), or nothing; it returns its result
// as a value, or as std::expected with a text or a ToolError. `Handler<T>` takes any of these forms
// (an overloaded name resolves to the form it has), so registration is one line per tool:
//   registry.add({"read_file", {{"path", PathUse::read}}, value(files::read_file)});
namespace detail {
template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T, class R>
ToolOutcome<T> outcome_of(R&& result) {
  if constexpr (is_expected<std::remove_cvref_t<R>>::value) {
    if (!result) return std::unexpected(ToolError(std::move(result.error())));
    return T(std::move(*result));
  } else {
    return T(std::forward<R>(result));
  }
}
}  // namespace detail

template <class T>
struct Handler {
  template <class R>
  Handler(R (*f)(const ToolCall&))  // NOLINT: the handler forms convert implicitly
      : run([f](const ToolCall& call) { return detail::outcome_of<T>(f(call)); }) {}
  template <class R>
  Handler(R (*f)(const Json&))  // NOLINT
      : run([f](const ToolCall& call) { return detail::outcome_of<T>(f(call.args())); }) {}
  template <class R>
  Handler(R (*f)(const Json&, const CancelToken*))  // NOLINT
      : run([f](const ToolCall& call) { return detail::outcome_of<T>(f(call.args(), call.token)); }) {}
  template <class R>
  Handler(R (*f)())  // NOLINT
      : run([f](const ToolCall&) { return detail::outcome_of<T>(f()); }) {}
  std::function<ToolOutcome<T>(const ToolCall&)> run;
};

namespace result {
// data = the value.
struct Value {
  Handler<Json> handler;
};
// data = the value; the handler cannot fail.
struct PlainValue {
  Handler<Json> handler;
};
// data = {path, backup_id?}; one artifact of `kind` for the path.
struct WrittenFile {
  Handler<tools::WrittenFile> handler;
  std::string_view kind;
};
// As WrittenFile, and data gains `replaced`.
struct WrittenFileCount {
  Handler<tools::WrittenFileCount> handler;
  std::string_view kind;
};
// As WrittenFile, with the extra object's members merged into data.
struct WrittenFileDetails {
  Handler<tools::WrittenFileDetails> handler;
  std::string_view kind;
};
// data = {path}; one artifact of kind "folder".
struct CreatedFolder {
  Handler<std::string> handler;
};
// data = the value; one "folder" artifact for its `destination`.
struct ExtractedArchive {
  Handler<Json> handler;
};
// data = the object with path, paths and backup_id set; one "pdf" artifact per written file.
struct PageFiles {
  Handler<tools::PageFiles> handler;
};
// data = the value; one "image" artifact per image.
struct ValueWithImages {
  Handler<tools::ValueWithImages> handler;
};
// data = the value; one artifact for the produced file, of the kind the handler names.
struct ValueWithFile {
  Handler<tools::ValueWithFile> handler;
};
// data = the value; one "image" artifact for the screenshot.
struct ValueWithScreenshot {
  Handler<tools::ValueWithScreenshot> handler;
};
// data = the value; one artifact per path, of the kind its extension gives.
struct PathsAndValue {
  Handler<tools::PathsAndValue> handler;
};
// data = {path, backup_id?} with the extra object's members; one artifact of the path's document kind.
struct WrittenDocument {
  Handler<tools::WrittenDocument> handler;
};
// data = the value; artifacts: its `output` (file), then its `cover` (image).
struct VideoRender {
  Handler<Json> handler;
};
// data = the value; one "image" artifact per `stills[].path`.
struct VideoPreview {
  Handler<Json> handler;
};
// The handler builds the whole reply itself (data and artifacts).
struct Reply {
  Handler<ToolReply> handler;
};
}  // namespace result

using ToolHandler =
    std::variant<result::Value, result::PlainValue, result::WrittenFile, result::WrittenFileCount,
                 result::WrittenFileDetails, result::CreatedFolder, result::ExtractedArchive, result::PageFiles,
                 result::ValueWithImages, result::ValueWithFile, result::ValueWithScreenshot, result::PathsAndValue,
                 result::WrittenDocument, result::VideoRender, result::VideoPreview, result::Reply>;

// The registration forms, one per result kind.
inline result::Value value(Handler<Json> h) {
  return {std::move(h)};
}
inline result::PlainValue plain_value(Handler<Json> h) {
  return {std::move(h)};
}
inline result::WrittenFile written_file(Handler<WrittenFile> h, std::string_view kind) {
  return {std::move(h), kind};
}
inline result::WrittenFileCount written_file_count(Handler<WrittenFileCount> h, std::string_view kind) {
  return {std::move(h), kind};
}
inline result::WrittenFileDetails written_file_details(Handler<WrittenFileDetails> h, std::string_view kind) {
  return {std::move(h), kind};
}
inline result::CreatedFolder created_folder(Handler<std::string> h) {
  return {std::move(h)};
}
inline result::ExtractedArchive extracted_archive(Handler<Json> h) {
  return {std::move(h)};
}
inline result::PageFiles page_files(Handler<PageFiles> h) {
  return {std::move(h)};
}
inline result::ValueWithImages value_with_images(Handler<ValueWithImages> h) {
  return {std::move(h)};
}
inline result::ValueWithFile value_with_file(Handler<ValueWithFile> h) {
  return {std::move(h)};
}
inline result::ValueWithScreenshot value_with_screenshot(Handler<ValueWithScreenshot> h) {
  return {std::move(h)};
}
inline result::PathsAndValue paths_and_value(Handler<PathsAndValue> h) {
  return {std::move(h)};
}
inline result::WrittenDocument written_document(Handler<WrittenDocument> h) {
  return {std::move(h)};
}
inline result::VideoRender video_render(Handler<Json> h) {
  return {std::move(h)};
}
inline result::VideoPreview video_preview(Handler<Json> h) {
  return {std::move(h)};
}
inline result::Reply whole_reply(Handler<ToolReply> h) {
  return {std::move(h)};
}

// The manifest's name of a handler's result kind ("value", "written_file", …).
[[nodiscard]] std::string_view result_kind_name(const ToolHandler& handler);
// The artifact kind a writing handler names ("file", "xlsx", …); empty for the other kinds.
[[nodiscard]] std::string_view artifact_kind_of(const ToolHandler& handler);

// ---- the registry ---------------------------------------------------------------------------------

struct ToolSpec {
  std::string_view name;
  std::vector<PathArg> paths;  // in the order the workspace guard tests them
  ToolHandler handler;
  // A variant: this entry serves the calls of `name` whose argument `when` is the JSON boolean true
  // (read_pdf's page recognition under "ocr"); empty for the tool's main entry.
  std::string_view when = {};
  // The main entry leaves the calls whose argument `yields_to` is the JSON boolean true to the variant
  // registered under that flag; until one is, such calls answer as an unknown tool.
  std::string_view yields_to = {};
  // False for a tool this build serves but cannot do its work with (the video tools of a build that
  // cannot install their runtime): the manifest says so and the engine neither offers nor runs it.
  bool offered = true;
};

class ToolRegistry {
 public:
  // Registers a tool. A name (with its `when`) registered twice is a programming error: it stops the
  // program, so a conflict between two owners never ships.
  void add(ToolSpec spec);

  // The entry that serves this call: the variant whose flag is set in the arguments, else the main
  // entry; none for a name nobody registered (or a variant not registered yet).
  [[nodiscard]] const ToolSpec* find(std::string_view name, const Json& args) const;
  // The main entry of a name.
  [[nodiscard]] const ToolSpec* find(std::string_view name) const;
  // Every entry in registration order.
  [[nodiscard]] std::span<const ToolSpec> tools() const { return tools_; }

  // Runs the entry that serves the call and builds its reply; the unknown-tool failure when none does.
  // A plain failure of a call one of whose read paths names nothing is a not_found failure, whatever
  // step of the handler noticed it first.
  [[nodiscard]] ToolReply run(const ToolCall& call) const;
  // The same for a call made of a name and arguments alone (library tests, benchmarks, tools).
  [[nodiscard]] ToolReply call(std::string_view name, const Json& args, const CancelToken* token = nullptr,
                               ToolHost* host = nullptr) const;

 private:
  std::vector<ToolSpec> tools_;
  std::unordered_map<std::string, std::size_t> main_;      // name → index
  std::unordered_map<std::string, std::size_t> variants_;  // name + '\n' + flag → index
};

// The reply of a handler's result under its kind.
[[nodiscard]] ToolReply run_handler(const ToolHandler& handler, const ToolCall& call);

// "Неизвестный tool: <name>" with the code unknown_tool.
[[nodiscard]] ToolReply unknown_tool_reply(std::string_view name);

// The manifest: {platform, codes, tools: {name: {result, artifact?, paths: [{key, use}], variants?}}}.
[[nodiscard]] Json tool_manifest(const ToolRegistry& registry);

// Every tool of the tools library (files, backups, spreadsheets, Word, PDF, Russian business, system),
// registered by each folder's own registration function.
void register_library_tools(ToolRegistry& registry);
// A registry holding the library's tools alone, built once.
[[nodiscard]] const ToolRegistry& library_registry();

}  // namespace nivora::tools
