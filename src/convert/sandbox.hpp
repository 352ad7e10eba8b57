// The sandbox an untrusted document is rendered in: a page or a document from outside may name any local
// file or address for the renderer to fetch, and a page may carry scripts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace nivora::convert {

// Where the sandbox shows the source's folder (read-only) and the work folder (writable).
inline constexpr std::string_view kSandboxSource = "/document";
inline constexpr std::string_view kSandboxWork = "/output";

struct SandboxCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The command that runs `program` with `args` under bubblewrap: no network (a namespace of its own with
// nothing in it), no view of other processes, an unprivileged user, a file system of the system's programs,
// libraries and font settings only, the source's folder read-only at kSandboxSource, `work` writable at
// kSandboxWork (also its home), and an environment of its own. `extra` adds read-only folders (host path,
// path inside). A missing bubblewrap is an error: nothing untrusted is rendered without it.
[[nodiscard]] std::expected<SandboxCommand, base::Failure> sandboxed_command(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& source_folder, const std::filesystem::path& work,
    const std::vector<std::pair<std::filesystem::path, std::string>>& extra = {});

// The address of a file of the source's folder inside the sandbox (file:///document/…, percent-encoded).
[[nodiscard]] std::string sandbox_source_address(const std::filesystem::path& file_name);

}  // namespace nivora::convert
