// The in-memory secret store used by tests.
#include "src/platform/secret_store.hpp"

namespace nivora::platform {

namespace {

// The error text for bytes that are not UTF-8, like a decoder's own description of the fault.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
        return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
      }
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> FakeSecretStore::read(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::optional<std::string>();
  if (auto fault = utf8_fault(it->second)) return std::unexpected(*fault);
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> FakeSecretStore::write(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  values_[std::string(name)] = std::string(value);
  return {};
}

std::expected<void, std::string> FakeSecretStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  return {};
}

void FakeSecretStore::raw_write(std::string_view name, std::string bytes) {
  std::lock_guard lock(mutex_);
  values_[std::string(name)] = std::move(bytes);
}

void FakeSecretStore::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::map<std::string, std::string> FakeSecretStore::contents() const {
  std::lock_guard lock(mutex_);
  return {values_.begin(), values_.end()};
}

}  // namespace nivora::platform
