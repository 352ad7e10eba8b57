// The test switches: compiled with NIVORA_TEST_SEAMS_BUILT from the build setting, in this file only.
#include "tools/test_seams.hpp"

#include <cstdlib>

#ifndef NIVORA_TEST_SEAMS_BUILT
#define NIVORA_TEST_SEAMS_BUILT 0
#endif

namespace nivora::tools {

bool test_seams_built() {
  return NIVORA_TEST_SEAMS_BUILT != 0;
}

std::optional<std::string> test_switch(const char* name, bool seams_built) {
  if (!seams_built || std::getenv("NIVORA_E2E") == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace nivora::tools
