// The tool registry: registration, the lookup of the entry that serves a call, the reply of each
// result kind, and the manifest generated from it.
#include "tools/tool_registry.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "tools/panic.hpp"

namespace nivora::tools {

namespace {

// The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would share a
// key.
std::string variant_key(std::string_view name, std::string_view flag) {
  return std::string(name) + '\n' + std::string(flag);
}

// Only the JSON boolean true sets a flag; the text "true", the number 1, a missing member and
// arguments that are no object all leave it unset.
bool flag_set(const Json& args, std::string_view flag) {
  if (!args.is_object()) return false;
  const auto it = args.find(flag);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The type is checked before get, which would throw on a value that is no string; callers get
// nothing instead.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Shared by the written-file kinds: a plain written file passes no extra, the other two pass the
// members to merge in beside the path and backup id.
ToolReply written_reply(const std::string& path, const std::optional<std::string>& backup_id, std::string_view kind,
                        const Json& extra = nullptr) {
  Json data = merge_into_reply(tool_reply_path(path, backup_id), extra);
  return tool_outcome_with_artifact(std::move(data), artifact_descriptor(path, kind));
}

// The reply of each result kind; the names are the manifest's.
struct Runner {
  // Held by reference, so a Runner must not outlive the call; run_handler makes one just for the
  // visit.
  const ToolCall& call;

  // Turns a handler's error into the failure reply, text and code kept. Nothing means success, and
  // only then may the caller dereference the outcome.
  template <class T>
  static std::optional<ToolReply> failed(const ToolOutcome<T>& outcome) {
    if (outcome) return std::nullopt;
    return ToolReply::failure(outcome.error().text, outcome.error().code);
  }

  // The pattern of the overloads below: run the handler, return early on failure, then move the
  // result into the reply. std::visit needs an overload for each alternative of ToolHandler, so a
  // new result kind does not compile until it has one here.
  ToolReply operator()(const result::Value& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    return ToolReply::success(std::move(*r));
  }
  // Replies exactly as Value does; the two differ in the manifest's name. The failure test stays
  // because Handler::run returns a ToolOutcome for this kind too.
  ToolReply operator()(const result::PlainValue& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    return ToolReply::success(std::move(*r));
  }
  // The artifact kind is fixed at registration, not chosen by the handler, which is how the
  // manifest can state it in advance.
  ToolReply operator()(const result::WrittenFile& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    return written_reply(r->path, r->backup_id, h.kind);
  }
  ToolReply operator()(const result::WrittenFileCount& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    Json extra = Json::object();
    extra["replaced"] = r->replaced;
    return written_reply(r->path, r->backup_id, h.kind, extra);
  }
  ToolReply operator()(const result::WrittenFileDetails& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    return written_reply(r->path, r->backup_id, h.kind, r->extra);
  }
  // The handler's result is the folder's path itself, used both as the data and for the artifact.
  ToolReply operator()(const result::CreatedFolder& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    Json data = Json::object();
    data["path"] = *r;
    return tool_outcome_with_artifact(std::move(data), artifact_descriptor(*r, "folder"));
  }
  ToolReply operator()(const result::ExtractedArchive& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    // Copied out first, because the next statement moves the value away.
    const std::string destination = string_member(*r, "destination").value_or("");
    return tool_outcome_with_artifact(std::move(*r), artifact_descriptor(destination, "folder"));
  }
  ToolReply operator()(const result::PageFiles& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    Json data = std::move(r->object);
    // Setting a named member on an array or a text would throw, so a result that is no object is
    // replaced by an empty one.
    if (!data.is_object()) data = Json::object();
    // "path" is the first file, and with no files it is not set here, while "paths" is set even to
    // an empty list. Both overwrite members of the same name in the handler's object.
    if (!r->paths.empty()) data["path"] = r->paths.front();
    data["paths"] = r->paths;
    if (r->backup_id) data["backup_id"] = *r->backup_id;
    return ToolReply::success(std::move(data), pdf_artifacts(r->paths));
  }
  ToolReply operator()(const result::ValueWithImages& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    // Value and images are separate members, so moving the one leaves the other intact for the
    // artifacts.
    return ToolReply::success(std::move(r->value), image_artifacts(r->images));
  }
  ToolReply operator()(const result::ValueWithFile& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    // A call that produced no file is still a success, only without an artifact.
    if (!r->file) return ToolReply::success(std::move(r->value));
    return tool_outcome_with_artifact(std::move(r->value), artifact_descriptor(r->file->path, r->file->kind));
  }
  ToolReply operator()(const result::ValueWithScreenshot& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    if (!r->image) return ToolReply::success(std::move(r->value));
    return tool_outcome_with_artifact(std::move(r->value), artifact_descriptor(*r->image, "image"));
  }
  ToolReply operator()(const result::PathsAndValue& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    return ToolReply::success(std::move(r->value), file_artifacts(r->paths));
  }
  ToolReply operator()(const result::WrittenDocument& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    Json data = merge_into_reply(tool_reply_path(r->path, r->backup_id), r->extra);
    // The kind follows from the extension of the path actually written, so it is known only after
    // the run and the manifest names none for this result kind.
    return tool_outcome_with_artifact(std::move(data),
                                      artifact_descriptor(r->path, artifact_kind_for_extension(r->path)));
  }
  ToolReply operator()(const result::VideoRender& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    // The artifacts are built before the value is moved into the reply. Each member is optional:
    // one that is absent or no string adds no artifact, and the output stays ahead of the cover.
    std::vector<Artifact> artifacts;
    if (auto output = string_member(*r, "output")) artifacts.push_back(artifact_descriptor(*output, "file"));
    if (auto cover = string_member(*r, "cover")) artifacts.push_back(artifact_descriptor(*cover, "image"));
    return ToolReply::success(std::move(*r), std::move(artifacts));
  }
  ToolReply operator()(const result::VideoPreview& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    // The test comes first because operator[] would add a null "stills" to an object without one
    // and throw on a value that is neither object nor null.
    auto artifacts =
        r->is_object() && r->contains("stills") ? stills_artifacts((*r)["stills"]) : std::vector<Artifact>{};
    return ToolReply::success(std::move(*r), std::move(artifacts));
  }
  ToolReply operator()(const result::Reply& h) const {
    auto r = h.handler.run(call);
    if (auto f = failed(r)) return std::move(*f);
    return std::move(*r);
  }
};

// These names are written into the manifest, so renaming one changes what its reader sees. As with
// Runner, a new result kind needs its line here before the visit compiles.
struct KindName {
  std::string_view operator()(const result::Value&) const { return "value"; }
  std::string_view operator()(const result::PlainValue&) const { return "plain_value"; }
  std::string_view operator()(const result::WrittenFile&) const { return "written_file"; }
  std::string_view operator()(const result::WrittenFileCount&) const { return "written_file_count"; }
  std::string_view operator()(const result::WrittenFileDetails&) const { return "written_file_details"; }
  std::string_view operator()(const result::CreatedFolder&) const { return "created_folder"; }
  std::string_view operator()(const result::ExtractedArchive&) const { return "extracted_archive"; }
  std::string_view operator()(const result::PageFiles&) const { return "page_files"; }
  std::string_view operator()(const result::ValueWithImages&) const { return "value_with_images"; }
  std::string_view operator()(const result::ValueWithFile&) const { return "value_with_file"; }
  std::string_view operator()(const result::ValueWithScreenshot&) const { return "value_with_screenshot"; }
  std::string_view operator()(const result::PathsAndValue&) const { return "paths_and_value"; }
  std::string_view operator()(const result::WrittenDocument&) const { return "written_document"; }
  std::string_view operator()(const result::VideoRender&) const { return "video_render"; }
  std::string_view operator()(const result::VideoPreview&) const { return "video_preview"; }
  std::string_view operator()(const result::Reply&) const { return "reply"; }
};

// Optional keys are left out rather than written empty: "artifact" without a fixed kind,
// "yields_to" without a flag, and "offered" unless it is false, so its absence means the tool is
// offered.
Json spec_manifest(const ToolSpec& spec) {
  Json entry = Json::object();
  entry["result"] = result_kind_name(spec.handler);
  if (auto kind = artifact_kind_of(spec.handler); !kind.empty()) entry["artifact"] = kind;
  Json paths = Json::array();
  for (const auto& arg : spec.paths) {
    paths.push_back({{"key", arg.key}, {"use", arg.use == PathUse::write ? "write" : "read"}});
  }
  entry["paths"] = std::move(paths);
  if (!spec.yields_to.empty()) entry["yields_to"] = spec.yields_to;
  if (!spec.offered) entry["offered"] = false;
  return entry;
}

// Whether one of the paths the call reads names nothing (a missing file, or a folder on its way that
// is missing or no folder). The tool failed on such a call for that reason whatever its text says:
// what it reads is not there.
bool names_missing_input(const ToolSpec& spec, const Json& args) {
  bool missing = false;
  for (const auto& arg : spec.paths) {
    // A path to be written may well not exist yet, so its absence explains nothing.
    if (arg.use != PathUse::read) continue;
    for_each_path_value(arg, args, [&](const std::string& path) {
      struct stat info {};
      // lstat looks at a link itself, so a dangling link counts as present. Other errors, such as
      // a denied permission, do not count as missing. The walk over the values cannot be stopped
      // from here, so once one is missing the rest skip the system call.
      if (!missing && !path.empty() && ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        missing = true;
      }
    });
    if (missing) return true;
  }
  return false;
}

}  // namespace

void for_each_path_value(const PathArg& arg, const Json& args, const std::function<void(const std::string&)>& each) {
  if (!args.is_object()) return;
  const std::string_view key = arg.key;
  const auto brackets = key.find("[]");
  // Without brackets the position is npos and substr yields the whole key. For "files[].path" the
  // position is 5, the member is "files" and the inner part is ".path".
  const auto member = args.find(key.substr(0, brackets));
  if (member == args.end()) return;
  if (brackets == std::string_view::npos) {
    if (member->is_string()) each(member->get_ref<const std::string&>());
    return;
  }
  if (!member->is_array()) return;
  const std::string_view inner = key.substr(brackets + 2);
  for (const auto& item : *member) {
    // The form "name[]": the list's items are the paths themselves.
    if (inner.empty()) {
      if (item.is_string()) each(item.get_ref<const std::string&>());
      continue;
    }
    // "name[].member": inner is ".member"
    if (!item.is_object()) continue;
    // Skips the leading dot: ".path" looks up "path".
    const auto value = item.find(inner.substr(1));
    if (value != item.end() && value->is_string()) each(value->get_ref<const std::string&>());
  }
}

std::string_view result_kind_name(const ToolHandler& handler) {
  return std::visit(KindName{}, handler);
}

std::string_view artifact_kind_of(const ToolHandler& handler) {
  return std::visit(
      [](const auto& h) -> std::string_view {
        // Decided at compile time by whether the result kind has a `kind` member, so a new writing
        // kind is picked up without a change here.
        if constexpr (requires { h.kind; }) {
          return h.kind;
        } else {
          return {};
        }
      },
      handler);
}

void ToolRegistry::add(ToolSpec spec) {
  NIVORA_CHECK(!spec.name.empty(), "a tool without a name");
  // The index the entry will have once it is appended at the end.
  const std::size_t index = tools_.size();
  if (spec.when.empty()) {
    // The insertion happens inside the check, so the check's condition must be evaluated in every
    // build or the tool would never be found.
    NIVORA_CHECK(main_.emplace(std::string(spec.name), index).second,
                 "tool registered twice: " + std::string(spec.name));
  } else {
    NIVORA_CHECK(variants_.emplace(variant_key(spec.name, spec.when), index).second,
                 "tool variant registered twice: " + std::string(spec.name) + " when " + std::string(spec.when));
  }
  // Growing the vector may move the entries. The maps therefore hold indexes, and a pointer
  // returned by find is good only until the next add.
  tools_.push_back(std::move(spec));
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  const auto it = main_.find(std::string(name));
  return it == main_.end() ? nullptr : &tools_[it->second];
}

const ToolSpec* ToolRegistry::find(std::string_view name, const Json& args) const {
  const ToolSpec* main = find(name);
  // A variant is reached only through the main entry's yields_to: one registered under another
  // flag is never chosen. With yields_to "ocr", {"ocr": true} goes to the variant and {"ocr":
  // false} stays with the main entry.
  if (main != nullptr && !main->yields_to.empty() && flag_set(args, main->yields_to)) {
    const auto it = variants_.find(variant_key(name, main->yields_to));
    // An unregistered variant gives none instead of the main entry, which would otherwise run a
    // call it has declined.
    return it == variants_.end() ? nullptr : &tools_[it->second];
  }
  return main;
}

ToolReply ToolRegistry::run(const ToolCall& call) const {
  const ToolSpec* spec = find(call.name(), call.args());
  if (spec == nullptr) return unknown_tool_reply(call.name());
  ToolReply reply = run_handler(spec->handler, call);
  // Looked at only after a plain failure, so successful calls pay nothing for it and a more
  // specific code from the handler is kept. The code alone changes; the failure's text stays as it
  // was.
  if (!reply.ok && reply.code == ToolCode::failed && names_missing_input(*spec, call.args())) {
    reply.code = ToolCode::not_found;
  }
  return reply;
}

ToolReply ToolRegistry::call(std::string_view name, const Json& args, const CancelToken* token, ToolHost* host) const {
  // ToolCall refers to this local request, which lives until run returns. The four empty members
  // are the workspace guard and the call, task and browser session ids.
  const ToolRequest request{std::string(name), args, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return run(ToolCall{request, token, host});
}

ToolReply run_handler(const ToolHandler& handler, const ToolCall& call) {
  return std::visit(Runner{call}, handler);
}

ToolReply unknown_tool_reply(std::string_view name) {
  return ToolReply::failure("Неизвестный tool: " + std::string(name), ToolCode::unknown_tool);
}

Json tool_manifest(const ToolRegistry& registry) {
  Json tools = Json::object();
  // Main entries go first because each assigns its whole object: done after a variant, that would
  // wipe out the "variants" already stored under the name.
  for (const auto& spec : registry.tools()) {
    if (!spec.when.empty()) continue;
    tools[std::string(spec.name)] = spec_manifest(spec);
  }
  for (const auto& spec : registry.tools()) {
    if (spec.when.empty()) continue;
    auto& main = tools[std::string(spec.name)];
    // operator[] creates "variants" on first use, so a tool without variants has no such key.
    main["variants"][std::string(spec.when)] = spec_manifest(spec);
  }
  Json codes = Json::array();
  for (const ToolCode code : kToolCodes) codes.push_back(code_name(code));
  Json out = Json::object();
  out["platform"] = "linux";
  out["codes"] = std::move(codes);
  out["tools"] = std::move(tools);
  return out;
}

}  // namespace nivora::tools
