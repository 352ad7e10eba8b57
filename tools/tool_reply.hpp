// The reply of one tool call and its produced-file artifacts, with the builders the router and the dispatcher use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::tools {

using Json = nlohmann::json;

// One produced file shown next to a tool result: {name, path, kind} in that order.
using Artifact = nlohmann::ordered_json;

// What the page gets back for a tool call: {ok, data?, error?, artifacts?} with empty members left out.
struct ToolReply {
  bool ok = false;
  std::optional<Json> data;
  std::optional<std::string> error;
  std::vector<Artifact> artifacts;

  [[nodiscard]] static ToolReply success(Json data, std::vector<Artifact> artifacts = {}) {
    return ToolReply{true, std::move(data), std::nullopt, std::move(artifacts)};
  }
  [[nodiscard]] static ToolReply failure(std::string error) {
    return ToolReply{false, std::nullopt, std::move(error), {}};
  }
  // The reply as the page sees it, keys in field order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The result of a writing tool: the path it wrote and the id of the copy made of what was there.
struct WrittenFile {
  std::string path;
  std::optional<std::string> backup_id;
};

[[nodiscard]] Artifact artifact_descriptor(std::string_view path, std::string_view kind);
// The final component's text after its last dot; none for ".docx", a name without a dot, or no name.
[[nodiscard]] std::optional<std::string> path_extension(std::string_view path);
[[nodiscard]] std::string artifact_kind_for_extension(std::string_view path);
[[nodiscard]] std::string file_kind_for_path(std::string_view path);
[[nodiscard]] std::vector<Artifact> image_artifacts(const std::vector<std::string>& paths);
[[nodiscard]] std::vector<Artifact> file_artifacts(const std::vector<std::string>& paths);
[[nodiscard]] std::vector<Artifact> pdf_artifacts(const std::vector<std::string>& paths);
[[nodiscard]] std::vector<Artifact> stills_artifacts(const Json& stills);
[[nodiscard]] Json tool_reply_path(std::string_view path, const std::optional<std::string>& backup_id);
// The extra object's entries put into the reply object (an existing key is replaced); a value that
// is not an object on either side leaves the reply unchanged.
[[nodiscard]] Json merge_into_reply(Json reply, const Json& extra);
[[nodiscard]] ToolReply tool_outcome_with_artifact(Json value, Artifact artifact);

}  // namespace nivora::tools
