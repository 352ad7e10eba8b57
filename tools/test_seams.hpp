// Test switches: environment variables through which the end-to-end tests point the app at hosts,
// keys and versions of their own (the update host and its key, the backend, the mail providers'
// servers, the search page, the app's version). Each can change what the app trusts, so they exist
// only in a build made for testing (the CMake setting NIVORA_TEST_SEAMS); the program a user runs
// reads none of them.
#pragma once

#include <optional>
#include <string>

namespace nivora::tools {

// Whether this build honours the test switches.
[[nodiscard]] bool test_seams_built();

// The value of the test switch `name`: only in a build with the seams and only while NIVORA_E2E is
// set; nothing otherwise, whatever the environment holds. `seams_built` is for the tests of callers
// that want to see the release program's answer.
[[nodiscard]] std::optional<std::string> test_switch(const char* name, bool seams_built = test_seams_built());

}  // namespace nivora::tools
