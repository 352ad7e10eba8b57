// The secret store: one opaque string per target name, kept by the OS keyring, never in a file.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Nothing when no secret has that name; an error text when the read fails or the value is not UTF-8.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read(std::string_view name) = 0;
  // Creates or replaces the secret whole.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view name, std::string_view value) = 0;
  // Deleting a name that holds nothing succeeds.
  [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

// A store in memory, for tests. `raw_write` plants bytes that need not be UTF-8.
class FakeSecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override;
  std::expected<void, std::string> write(std::string_view name, std::string_view value) override;
  std::expected<void, std::string> remove(std::string_view name) override;

  void raw_write(std::string_view name, std::string bytes);
  // The next operations fail with this text until cleared.
  void fail_with(std::optional<std::string> error);
  [[nodiscard]] std::map<std::string, std::string> contents() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
  std::optional<std::string> failure_;
};

}  // namespace nivora::platform
