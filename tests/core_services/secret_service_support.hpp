// Test helpers that talk to the Secret Service directly (kept apart: the GLib headers need their own flags).
#pragma once

#include <string>

namespace nivora::test {

// True when a Secret Service owns its bus name now (no activation is attempted).
bool secret_service_answers();

// Stores raw bytes under a target name with the store's schema, as another program could; "" or the error.
std::string secret_service_raw_write(const std::string& name, const std::string& bytes);

}  // namespace nivora::test
