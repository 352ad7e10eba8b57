// Device and hardware identifiers, read from their sources on every call.
#include "src/core_services/device_ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/data_folder.hpp"

namespace nivora::core_services {

namespace fs = std::filesystem;

namespace {

// Inclusive limit: 128 bytes pass, 129 are refused. Bytes equal characters here, since only ASCII
// is accepted.
constexpr std::size_t kMaxStoredIdLength = 128;

// Writes two digits per byte, high half first, so 0x4F becomes "4f" and the output is exactly
// twice `size`.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

// Ids that could not be stored, kept so that the process keeps naming itself the same way.
struct UnsavedIds {
  std::mutex mutex;
  // The transparent comparator lets `find` take the `string_view` slot name without building a
  // string.
  std::map<std::string, std::string, std::less<>> ids;
};

UnsavedIds& unsaved_ids() {
  static UnsavedIds ids;
  return ids;
}

// Checks UTF-8, trims, then applies `rule`, so a trailing newline in the file does not disqualify
// a token. Every refusal gives nullopt, which makes the caller choose another id.
std::optional<std::string> stored_id(const fs::path& path, StoredIdRule rule) {
  auto bytes = base::read_whole_file(path);
  if (!bytes || base::utf8_fault(*bytes)) return std::nullopt;
  std::string text(base::trim_unicode_space(*bytes));
  if (text.empty() || (rule == StoredIdRule::token && !is_acceptable_stored_id(text))) return std::nullopt;
  return text;
}

}  // namespace

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL seeds itself from the kernel; a failure here means the system has no randomness left.
    std::abort();
  }
  // Puts the version, 4, in the high half of byte 6: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to binary 10, so 0xFF becomes 0xBF and the fourth group starts
  // with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool is_acceptable_stored_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxStoredIdLength) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string read_or_create_id_file(const std::optional<fs::path>& path, std::string_view memory_slot,
                                   StoredIdRule rule) {
  if (path) {
    // A usable file wins over an id kept in memory, and this path takes no lock.
    if (auto id = stored_id(*path, rule)) return *id;
  }
  auto& unsaved = unsaved_ids();
  // Held until return, because `kept` is an iterator into the shared map and is used again after
  // the write.
  std::lock_guard lock(unsaved.mutex);
  auto kept = unsaved.ids.find(memory_slot);
  // Reusing the kept id means that once the path becomes writable, the file receives the id the
  // process has already been using.
  const std::string id = kept != unsaved.ids.end() ? kept->second : random_uuid_v4();
  if (path && base::write_file_durably(*path, id)) {
    // From here on the file supplies the id, so the memory copy is dropped.
    if (kept != unsaved.ids.end()) unsaved.ids.erase(kept);
    return id;
  }
  if (kept == unsaved.ids.end()) unsaved.ids.emplace(std::string(memory_slot), id);
  return id;
}

std::string load_or_create_device_id() {
  return read_or_create_id_file(tools::data_path("device-id"), "device-id", StoredIdRule::token);
}

std::vector<fs::path> default_machine_id_files() {
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::string hardware_id_for(std::string_view machine_id) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string input(kHardwareIdPrefix);
  input.append(machine_id);
  // The chain stops at the first failure, so a null context never reaches the digest calls.
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, input.data(), input.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) std::abort();  // SHA-256 is built into every OpenSSL; failing here is a broken library
  // `size` comes from the final call: 32 bytes for SHA-256, hence 64 digits. The buffer is larger,
  // so its own size must not be used.
  return to_hex(digest.data(), size);
}

// A file that is unreadable, not UTF-8 or blank is skipped and the next one tried. The id is
// trimmed before hashing, so a trailing newline does not alter the result.
std::string hardware_id(const std::vector<fs::path>& machine_id_files) {
  for (const auto& file : machine_id_files) {
    auto bytes = base::read_whole_file(file);
    if (!bytes || base::utf8_fault(*bytes)) continue;
    std::string id(base::trim_unicode_space(*bytes));
    if (!id.empty()) return hardware_id_for(id);
  }
  return hardware_id_for(
      read_or_create_id_file(tools::data_path("hardware-id"), "hardware-id", StoredIdRule::any_text));
}

}  // namespace nivora::core_services
