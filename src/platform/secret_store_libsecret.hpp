// The secret store on the freedesktop Secret Service (libsecret); no plain-text fallback exists.
#pragma once

#include <memory>

#include "src/platform/secret_store.hpp"

namespace nivora::platform {

// Items carry the schema below with the target name as their one attribute and as their label.
inline constexpr const char* kSecretSchemaName = "com.nivora.Secret";
inline constexpr const char* kSecretTargetAttribute = "target";

// Every operation is one synchronous Secret Service call. Before it, a quick look at the session bus
// (at most about two seconds): with no bus, or no Secret Service running on it, the operation fails
// at once with that reason; nothing is autolaunched or activated.
[[nodiscard]] std::shared_ptr<SecretStore> create_libsecret_store();

}  // namespace nivora::platform
