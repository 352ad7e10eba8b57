// The connection registry `connections.json`: its strict file format, the list operations, the
// outcome stamps and the short error texts. Every change is one read-change-write under one lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/integrations/connections/records.hpp"

namespace nivora::connections {

using Json = nlohmann::json;

[[nodiscard]] std::expected<std::filesystem::path, std::string> connections_registry_path();

// Never fails: a missing or unreadable file gives an empty registry (version 1); a file that is not
// valid UTF-8 JSON of the registry's form is set aside as `.broken` first.
[[nodiscard]] Registry read_connections_registry();
[[nodiscard]] std::expected<void, std::string> write_connections_registry(const Registry& registry);

// The registry's text as written and one record's compact reply form.
[[nodiscard]] std::expected<std::string, std::string> render_registry(const Registry& registry);
[[nodiscard]] nlohmann::ordered_json record_json(const ConnectionRecord& record);
[[nodiscard]] std::string connection_record_result(const ConnectionRecord& record);
[[nodiscard]] Json records_reply(const std::vector<ConnectionRecord>& records);
// Parses a registry text; the error is the fault's description.
[[nodiscard]] std::expected<Registry, std::string> parse_registry(std::string_view text);

[[nodiscard]] ConnectionRecord upsert_connection(std::vector<ConnectionRecord>& list, ConnectionRecord record);
[[nodiscard]] std::optional<ConnectionRecord> remove_connection_record(std::vector<ConnectionRecord>& list,
                                                                       std::string_view id);
[[nodiscard]] std::expected<void, std::string> set_default_connection(std::vector<ConnectionRecord>& list,
                                                                      std::string_view id);

// Read, change and write under the registry lock; the change may refuse with a text (nothing is then
// written). A file that exists but could not be read or set aside is never overwritten.
[[nodiscard]] std::expected<Registry, std::string> update_connections_registry(
    const std::function<std::expected<void, std::string>(Registry&)>& change);

// Stamps the outcome on the connection's record: every later read of the list sees it at once, and
// the stamp writer puts it into the file some 20 ms later, together with the stamps made meanwhile (a
// failed write is dropped, as the stamp's outcome never matters to the mail operation). No write for
// an id that is not in the list.
void record_mail_outcome(std::string_view id, const std::optional<std::string>& error);
// Writes the stamps not yet in the file and returns when they are (or their write failed); for the
// way out of the process and for callers that read the file itself.
void flush_connections_registry();
[[nodiscard]] std::string mail_error_text(std::string_view text);
// The kind a mail error text begins with ("reauth_required", "not_found", "provider_error",
// "needs_connection"), else "failed": the code a connection command's failure carries to the page.
[[nodiscard]] std::string_view mail_error_code(std::string_view text);
[[nodiscard]] std::string new_connection_id();
[[nodiscard]] std::uint64_t unix_time_ms();

}  // namespace nivora::connections
