// Runs one external command-line program (installer, converter) with a limit, a stop and a keep-going check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::tools::system {

// The result of a run that ended by itself.
struct ExternalProgramRun {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

struct ExternalProgramOptions {
  std::vector<std::string> extra_env;  // "NAME=value" set besides the inherited environment
  std::chrono::milliseconds poll{50};  // how often the child, the stop and the clock are looked at
};

// Starts `program` with `arguments` (each one argument, never a shell line), stdin from /dev/null,
// PATH rebuilt, in its own process group. Waits for the end, the limit, the call's stop, or a false
// answer of `keep_going` (asked about once a second), killing the group in the last three cases.
[[nodiscard]] std::expected<ExternalProgramRun, base::Failure> run_external_program(
    const std::string& program, const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
    const CancelToken* cancel, const std::function<bool()>& keep_going, const ExternalProgramOptions& options = {});

// What a failure message quotes of a run: the trimmed stderr, else the trimmed stdout, cut to its
// last `max_chars` characters behind "…". May be empty.
[[nodiscard]] std::string output_tail(const ExternalProgramRun& run, std::size_t max_chars);

}  // namespace nivora::tools::system
