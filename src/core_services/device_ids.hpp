// The device id (a random UUID kept in `device-id`) and the hardware id (a digest over the machine id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::core_services {

// A fresh random version-4 UUID: 36 lower-case characters, 8-4-4-4-12, from the system's CSPRNG.
[[nodiscard]] std::string random_uuid_v4();

// A stored id goes into HTTP headers, so only a bounded printable token is taken from a file:
// 1 to 128 characters of ASCII letters, digits, '.', '_' and '-'.
[[nodiscard]] bool is_acceptable_stored_id(std::string_view text);

// What a stored id must look like to be used.
enum class StoredIdRule {
  token,     // is_acceptable_stored_id: the id leaves the machine in headers
  any_text,  // any non-blank text: the id only feeds a digest
};

// Reads the id kept in `path`, or makes one and writes it there. A file that is missing, unreadable,
// not UTF-8, blank or not allowed by `rule` is replaced by a fresh UUID. When the id cannot be written (or
// there is no path), the generated id is kept for the life of the process under `memory_slot`, so
// every caller sees the same one. Never fails.
[[nodiscard]] std::string read_or_create_id_file(const std::optional<std::filesystem::path>& path,
                                                 std::string_view memory_slot, StoredIdRule rule);

// The device id from the data folder's `device-id`; never fails.
[[nodiscard]] std::string load_or_create_device_id();

// The fixed 13-byte prefix of the hardware id digest. Never change it: another prefix gives every
// machine another hardware id.
inline constexpr std::string_view kHardwareIdPrefix = "NIVORA-HWID1:";
static_assert(kHardwareIdPrefix.size() == 13);

// The machine id files tried in order.
[[nodiscard]] std::vector<std::filesystem::path> default_machine_id_files();

// SHA-256 over the prefix and the machine id (first non-blank of `machine_id_files`, else the
// data folder's `hardware-id`), as 64 lower-case hex digits. Never fails.
[[nodiscard]] std::string hardware_id(
    const std::vector<std::filesystem::path>& machine_id_files = default_machine_id_files());

// The digest itself, for a known machine id.
[[nodiscard]] std::string hardware_id_for(std::string_view machine_id);

}  // namespace nivora::core_services
