// The in-memory secret store used by tests.
#include "src/platform/secret_store.hpp"

#include "base/utf8.hpp"

namespace nivora::platform {

// Keeps secrets in a map behind a mutex, where a failure set by fail_with makes read, write and
// remove fail until it is cleared with none. A missing name reads as success with no value, so
// callers can tell it from an error. Stored bytes are checked as UTF-8 only when read.
std::expected<std::optional<std::string>, std::string> FakeSecretStore::read(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::optional<std::string>();
  if (auto fault = base::utf8_fault(it->second)) return std::unexpected(*fault);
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
  // Removing a name that is not there succeeds.
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  return {};
}

void FakeSecretStore::raw_write(std::string_view name, std::string bytes) {
  std::lock_guard lock(mutex_);
  // Ignores a set failure and checks nothing, so a test can plant bytes that read then rejects.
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
