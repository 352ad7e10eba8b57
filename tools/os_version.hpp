// The operating system's version as one line: the distribution's name and version, and the kernel release.
#pragma once

#include <string>
#include <string_view>

namespace nivora::tools {

// From the text of os-release(5) and the kernel release: "<PRETTY_NAME> (<kernel>)", or
// "<NAME> <VERSION_ID> (<kernel>)" without a PRETTY_NAME; the parts that are missing are left out,
// and "unknown" when nothing is known at all.
[[nodiscard]] std::string os_version_from(std::string_view os_release, std::string_view kernel_release);

// Reads /etc/os-release (else /usr/lib/os-release) and uname's release on every call.
[[nodiscard]] std::string os_version_string();

}  // namespace nivora::tools
