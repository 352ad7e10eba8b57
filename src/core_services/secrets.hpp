// Target names of the secrets the application keeps in the OS keyring.
#pragma once

#include <string>
#include <string_view>

namespace nivora::core_services {

// "NIVORA/<key>", or "NIVORA-e2e/<key>" whenever NIVORA_E2E is set (even to an empty value), so that
// end-to-end runs never touch the user's real secrets. Keys in use: "refresh-token",
// "connection/<id>/password", "connection/<id>/oauth".
[[nodiscard]] std::string secret_key_name(std::string_view key);

}  // namespace nivora::core_services
