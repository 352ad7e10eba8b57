// Window capabilities: which window label may call which command or shell operation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/command_table.hpp"
#include "src/platform/page_calls.hpp"

namespace nivora {

class Capabilities {
 public:
  // Resolves the capability document into the grant table; every allowed name must be a command
  // of `table` or a declared shell operation.
  [[nodiscard]] static std::expected<Capabilities, std::string> from_json(const Json& document,
                                                                          const CommandTable& table);

  enum class Verdict { allowed, not_allowed, not_found };
  // The check made for every call before the command layer sees it.
  [[nodiscard]] Verdict check(std::string_view label, std::string_view key, PageOrigin origin) const;
  // The refusal text for a verdict other than allowed.
  [[nodiscard]] static std::string refusal(Verdict verdict, std::string_view key);

  [[nodiscard]] std::vector<std::string> granted(std::string_view label) const;
  [[nodiscard]] std::size_t key_count() const { return grants_.size(); }

 private:
  // key -> labels granted it
  std::unordered_map<std::string, std::unordered_set<std::string>> grants_;
};

}  // namespace nivora
