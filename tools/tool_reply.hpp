// The reply of one tool call, its machine code and its produced-file artifacts, with the builders the registry uses.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools {

using Json = nlohmann::json;

// One produced file shown next to a tool result: {name, path, kind}.
using Artifact = Json;

// The machine code a failed tool call carries beside its text: the engine and the pages switch on
// it, never on the words. Its JSON form is the snake_case name (`code_name`).
enum class ToolCode : std::uint8_t {
  failed,             // any other failure
  stopped,            // the user stopped the call (before it ran, or while it ran)
  locked,             // another program holds the file
  not_found,          // the file or folder the call names does not exist
  outside_workspace,  // the workspace guard refused: the call needs the user's confirmation
  unknown_tool,       // no handler serves the name on this platform
  needs_program,      // an external program the tool needs is not installed
  timeout,            // the call ran out of its time limit
  access_denied,      // the system refused access to the file or folder
  disk_full,          // no room left on the disk
  already_exists,     // something is already at the name the call would create
  read_failed,        // reading the file failed
  write_failed,       // writing the file failed
  parse_failed,       // the file's content is not of the form its type has (broken, cut short, another type)
  too_large,          // the file or its content is beyond what the tool takes in one call
  refused,            // the tool does not do this on this input (a protected file, a forbidden command)
  bad_arguments,      // the call's arguments are missing or malformed
};
inline constexpr ToolCode kToolCodes[] = {ToolCode::failed,        ToolCode::stopped,           ToolCode::locked,
                                          ToolCode::not_found,     ToolCode::outside_workspace, ToolCode::unknown_tool,
                                          ToolCode::needs_program, ToolCode::timeout,           ToolCode::access_denied,
                                          ToolCode::disk_full,     ToolCode::already_exists,    ToolCode::read_failed,
                                          ToolCode::write_failed,  ToolCode::parse_failed,      ToolCode::too_large,
                                          ToolCode::refused,       ToolCode::bad_arguments};
[[nodiscard]] std::string_view code_name(ToolCode code);
// The code of a failure's kind (base/failure.hpp): the one map from what failed to what the engine reads.
[[nodiscard]] ToolCode code_for(base::FailureKind kind);
// The code of a failed system call: a missing file or folder, another program's hold, a time-out.
[[nodiscard]] ToolCode code_for_errno(int error);
// A failure another program reports (the browser worker, the extension, the page script, the office
// bridge) with the name of its code beside the text: the failure of the kind whose code that is; a name
// that is absent or no code's leaves a plain failure.
[[nodiscard]] base::Failure reported_failure(std::string text, const Json& code);

// A failure of a handler: the text the model and the user read, and the code the engine switches on.
struct ToolError {
  ToolError(std::string message, ToolCode error_code = ToolCode::failed)  // NOLINT: a bare text is a plain failure
      : text(std::move(message)), code(error_code) {}
  ToolError(const char* message) : text(message) {}  // NOLINT
  // A failure that knows its kind keeps it as its code.
  ToolError(base::Failure failure)  // NOLINT
      : text(static_cast<std::string&&>(failure)), code(code_for(failure.kind())) {}
  std::string text;
  ToolCode code = ToolCode::failed;
};

inline std::ostream& operator<<(std::ostream& out, const ToolError& error) {
  return out << error.text;
}

// What the page gets back for a tool call: {ok, data?, error?, code?, artifacts?} with empty members
// left out; a failure always has its code.
struct ToolReply {
  bool ok = false;
  std::optional<Json> data;
  std::optional<std::string> error;
  std::vector<Artifact> artifacts;
  ToolCode code = ToolCode::failed;  // written only when !ok

  [[nodiscard]] static ToolReply success(Json data, std::vector<Artifact> artifacts = {}) {
    return ToolReply{true, std::move(data), std::nullopt, std::move(artifacts)};
  }
  [[nodiscard]] static ToolReply failure(std::string error, ToolCode code = ToolCode::failed) {
    return ToolReply{false, std::nullopt, std::move(error), {}, code};
  }
  // The reply as the page gets it, in the bridge's one JSON type.
  [[nodiscard]] Json to_json() const&;
  [[nodiscard]] Json to_json() &&;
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
