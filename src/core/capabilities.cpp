// Grant table built from the capability document; looked up for every page call.
#include "src/core/capabilities.hpp"

#include <algorithm>

namespace nivora {

namespace {

// "allow-open-path" -> "open_path"
std::string command_of_permission(std::string_view permission) {
  // Drops the six characters of "allow-". The caller has to check that prefix first, since substr
  // throws on text shorter than six.
  std::string name(permission.substr(6));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace

std::expected<Capabilities, std::string> Capabilities::from_json(const Json& document, const CommandTable& table) {
  Capabilities caps;
  try {
    std::unordered_set<std::string> operations;
    for (const auto& op : document.at("shell_operations")) {
      operations.insert(op.get<std::string>());
      // Indexing creates the key with an empty label set, so an operation granted to no window is
      // still known, and check() answers not_allowed rather than not_found.
      caps.grants_[op.get<std::string>()];
    }
    for (const auto& spec : table.commands()) caps.grants_[spec.name];
    const auto& sets = document.at("permission_sets");

    for (const auto& window : document.at("windows")) {
      const auto label = window.at("label").get<std::string>();
      std::vector<std::string> permissions;
      for (const auto& p : window.at("permissions")) {
        const auto name = p.get<std::string>();
        // Sets expand one level only: a member that names another set is not looked up again and
        // fails the prefix test below, unless that name itself starts with "allow-".
        if (sets.contains(name)) {
          for (const auto& q : sets.at(name)) permissions.push_back(q.get<std::string>());
        } else {
          permissions.push_back(name);
        }
      }
      for (const auto& permission : permissions) {
        if (!permission.starts_with("allow-")) return std::unexpected("capabilities: unknown permission " + permission);
        const auto command = command_of_permission(permission);
        // Tested before grants_ is indexed, because indexing would create a key for a command that
        // does not exist.
        if (table.find(command) == nullptr) return std::unexpected("capabilities: no command " + command);
        caps.grants_[command].insert(label);
      }
      for (const auto& op : window.at("shell_operations")) {
        const auto name = op.get<std::string>();
        // Compared with the declared operations rather than grants_, which also holds the
        // commands, so a plain command name listed here is refused.
        if (!operations.contains(name)) return std::unexpected("capabilities: unknown operation " + name);
        caps.grants_[name].insert(label);
      }
    }
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("capabilities: ") + e.what());
  }
  return caps;
}

Capabilities::Verdict Capabilities::check(std::string_view label, std::string_view key, PageOrigin origin) const {
  auto it = grants_.find(std::string(key));
  // An unknown key is reported as not_found whatever the origin; for a known key, a page from
  // outside the app is refused before its label counts.
  if (it == grants_.end()) return Verdict::not_found;
  if (origin != PageOrigin::app) return Verdict::not_allowed;
  return it->second.contains(std::string(label)) ? Verdict::allowed : Verdict::not_allowed;
}

std::string Capabilities::refusal(Verdict verdict, std::string_view key) {
  if (verdict == Verdict::not_found) return "Command " + std::string(key) + " not found";
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::vector<std::string> Capabilities::granted(std::string_view label) const {
  std::vector<std::string> keys;
  for (const auto& [key, labels] : grants_) {
    if (labels.contains(std::string(label))) keys.push_back(key);
  }
  // The map's iteration order is unspecified; sorting makes the result repeatable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace nivora
