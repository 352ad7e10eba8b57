// Produced-file descriptors and their kinds, and the tool reply's JSON form.
#include "tools/tool_reply.hpp"

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace nivora::tools {
namespace {

// The final component of a path text; none for an empty path, a root or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/" and "///" end up empty here, while "a/b/" goes on to
  // give "b".
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// These strings are read back as well as written: reported_failure finds a failure's kind by
// comparing against them, so renaming one changes both what to_json emits and which reported names
// are recognised.
std::string_view code_name(ToolCode code) {
  switch (code) {
    case ToolCode::failed:
      return "failed";
    case ToolCode::stopped:
      return "stopped";
    case ToolCode::locked:
      return "locked";
    case ToolCode::not_found:
      return "not_found";
    case ToolCode::outside_workspace:
      return "outside_workspace";
    case ToolCode::unknown_tool:
      return "unknown_tool";
    case ToolCode::needs_program:
      return "needs_program";
    case ToolCode::timeout:
      return "timeout";
    case ToolCode::access_denied:
      return "access_denied";
    case ToolCode::disk_full:
      return "disk_full";
    case ToolCode::already_exists:
      return "already_exists";
    case ToolCode::read_failed:
      return "read_failed";
    case ToolCode::write_failed:
      return "write_failed";
    case ToolCode::parse_failed:
      return "parse_failed";
    case ToolCode::too_large:
      return "too_large";
    case ToolCode::refused:
      return "refused";
    case ToolCode::bad_arguments:
      return "bad_arguments";
  }
  // Each enumerator returns above, so only a value outside the enum gets here. With no default
  // label, a compiler that checks switches can point out a newly added code.
  return "failed";
}

// Three codes never come out of this map: outside_workspace, unknown_tool and needs_program have
// no failure kind, so code that wants them has to set them itself.
ToolCode code_for(base::FailureKind kind) {
  using base::FailureKind;
  switch (kind) {
    case FailureKind::other:
      return ToolCode::failed;
    case FailureKind::not_found:
      return ToolCode::not_found;
    case FailureKind::access_denied:
      return ToolCode::access_denied;
    case FailureKind::locked:
      return ToolCode::locked;
    case FailureKind::disk_full:
      return ToolCode::disk_full;
    case FailureKind::already_exists:
      return ToolCode::already_exists;
    case FailureKind::read:
      return ToolCode::read_failed;
    case FailureKind::write:
      return ToolCode::write_failed;
    case FailureKind::parse:
      return ToolCode::parse_failed;
    case FailureKind::too_large:
      return ToolCode::too_large;
    case FailureKind::refused:
      return ToolCode::refused;
    case FailureKind::timeout:
      return ToolCode::timeout;
    case FailureKind::arguments:
      return ToolCode::bad_arguments;
    case FailureKind::stopped:
      return ToolCode::stopped;
    case FailureKind::not_started:
      // A program that is there but would not start is no missing one: the engine has no more to do with it.
      return ToolCode::failed;
  }
  return ToolCode::failed;
}

ToolCode code_for_errno(int error) {
  return code_for(base::failure_kind_for_errno(error));
}

// Runs code_for backwards by trying the kinds in turn and comparing code names. A name such as
// "outside_workspace", which no kind maps to, ends as a plain failure with its text kept.
base::Failure reported_failure(std::string text, const Json& code) {
  if (!code.is_string()) return text;
  const std::string& name = code.get_ref<const std::string&>();
  // The walk steps through the enum's numeric values, so it relies on the kinds from not_found to
  // stopped being contiguous; a kind placed outside that range is not found. Where two kinds share
  // a code, the lower one wins.
  for (auto kind = base::FailureKind::not_found; kind <= base::FailureKind::stopped;
       kind = static_cast<base::FailureKind>(static_cast<int>(kind) + 1)) {
    if (code_name(code_for(kind)) == name) return {std::move(text), kind};
  }
  return text;
}

Json ToolReply::to_json() const& {
  // The copy is a temporary, so this picks the && overload below rather than calling itself, and
  // the caller's reply keeps its contents.
  return ToolReply(*this).to_json();
}

// Moves the payloads out, so the reply should not be read afterwards.
Json ToolReply::to_json() && {
  Json out = Json::object();
  out["ok"] = ok;
  if (data) out["data"] = std::move(*data);
  if (error) out["error"] = std::move(*error);
  // A successful reply still holds the default code `failed` in its field; this test keeps it out
  // of the JSON.
  if (!ok) out["code"] = code_name(code);
  if (!artifacts.empty()) out["artifacts"] = std::move(artifacts);
  return out;
}

Artifact artifact_descriptor(std::string_view path, std::string_view kind) {
  const auto name = final_component(path);
  Artifact out = Json::object();
  // Without a final component the whole path serves as the name, so "/" is named "/". For
  // "out/a.pdf" the name is "a.pdf".
  out["name"] = std::string(name && base::is_valid_utf8(*name) ? *name : path);
  out["path"] = std::string(path);
  out["kind"] = std::string(kind);
  return out;
}

std::optional<std::string> path_extension(std::string_view path) {
  const auto name = final_component(path);
  if (!name || *name == ".") return std::nullopt;
  const auto dot = name->rfind('.');
  // A dot at position 0 marks a hidden name, not an extension. A trailing dot passes: "a." gives
  // an extension that is present but empty, and "x.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name->substr(dot + 1));
}

// The result is one of four words, docx, xlsx, pdf or file, whatever the path holds; "Report.DOCX"
// gives "docx" because the case is folded first.
std::string artifact_kind_for_extension(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext || !base::is_valid_utf8(*ext)) return "file";
  const auto lower = base::ascii_lower(*ext);
  if (lower == "docx" || lower == "xlsx" || lower == "pdf") return lower;
  return "file";
}

// Images are tested first because the fallback does not know them: "photo.JPEG" gives "image",
// "a.pdf" gives "pdf" and "a.txt" gives "file".
std::string file_kind_for_path(std::string_view path) {
  const auto lower = base::ascii_lower(path_extension(path).value_or(""));
  for (const char* image : {"png", "jpg", "gif", "bmp", "jpeg", "webp"}) {
    if (lower == image) return "image";
  }
  return artifact_kind_for_extension(path);
}

// Yields one descriptor per path in the same order, duplicates included; kind_of receives the path
// and returns the kind text.
static std::vector<Artifact> artifacts_of(const std::vector<std::string>& paths, auto kind_of) {
  std::vector<Artifact> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(artifact_descriptor(p, kind_of(p)));
  return out;
}

// The kind is fixed by the caller's choice of builder; the extension is not looked at, unlike in
// file_artifacts.
std::vector<Artifact> image_artifacts(const std::vector<std::string>& paths) {
  return artifacts_of(paths, [](const std::string&) { return std::string("image"); });
}

std::vector<Artifact> file_artifacts(const std::vector<std::string>& paths) {
  return artifacts_of(paths, [](const std::string& p) { return file_kind_for_path(p); });
}

std::vector<Artifact> pdf_artifacts(const std::vector<std::string>& paths) {
  return artifacts_of(paths, [](const std::string&) { return std::string("pdf"); });
}

// Entries that do not fit are skipped, so the result can be shorter than the input:
// [{"path":"a.png"},{"path":5},"x"] gives one artifact.
std::vector<Artifact> stills_artifacts(const Json& stills) {
  std::vector<Artifact> out;
  if (!stills.is_array()) return out;
  for (const auto& still : stills) {
    if (still.is_object()) {
      // The type test has to come before get_ref, which throws when the value is not a string.
      if (auto it = still.find("path"); it != still.end() && it->is_string()) {
        out.push_back(artifact_descriptor(it->get_ref<const std::string&>(), "image"));
      }
    }
  }
  return out;
}

Json tool_reply_path(std::string_view path, const std::optional<std::string>& backup_id) {
  Json out = Json::object();
  out["path"] = std::string(path);
  // Without a backup the key is absent rather than null.
  if (backup_id) out["backup_id"] = *backup_id;
  return out;
}

Json merge_into_reply(Json reply, const Json& extra) {
  if (!reply.is_object() || !extra.is_object()) return reply;
  // The merge is one level deep: {"a":{"x":1}} with {"a":{"y":2}} becomes {"a":{"y":2}}, and x is
  // lost.
  for (const auto& [key, value] : extra.items()) reply[key] = value;
  return reply;
}

// Wraps the single artifact in a one-element list, so the JSON form has an "artifacts" array even
// for one file.
ToolReply tool_outcome_with_artifact(Json value, Artifact artifact) {
  return ToolReply::success(std::move(value), {std::move(artifact)});
}

}  // namespace nivora::tools
