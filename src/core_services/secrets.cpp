// Secret target names: the service name, the test-run suffix and the caller's key.
#include "src/core_services/secrets.hpp"

#include <cstdlib>

namespace nivora::core_services {

std::string secret_key_name(std::string_view key) {
  std::string name = std::getenv("NIVORA_E2E") != nullptr ? "NIVORA-e2e/" : "NIVORA/";
  name.append(key);
  return name;
}

}  // namespace nivora::core_services
