// The panic hook: every unrecoverable internal error becomes a "panic" lifecycle record before the
// handler that was installed before it reports the failure as it always does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/panic.hpp"

namespace nivora::lifecycle {

// Installs the hook process-wide, keeping the handler it replaces, routes std::terminate to it and
// installs the fatal-signal handlers (src/lifecycle/signals.hpp). Runs once per process; later calls
// do nothing.
void install_panic_hook();

// The "panic" record: the message cut to 240 characters, the location as "file:line:column" (null
// when unknown), the thread's name (null for an unnamed thread) and the whole backtrace.
[[nodiscard]] nlohmann::json panic_record(const tools::PanicInfo& info, const std::optional<std::string>& session_id,
                                          std::uint32_t pid, const std::string& backtrace);

// The hook's body: appends the record (the session id as published, null before), then calls
// `previous` whether or not the record could be written.
void panic_hook(const tools::PanicInfo& info, const tools::PanicHandler& previous);

}  // namespace nivora::lifecycle
