// The system's version line from os-release and the kernel release.
#include "tools/os_version.hpp"

#include <gtest/gtest.h>

namespace nivora::tools {
namespace {

TEST(OsVersion, FromOsReleaseAndKernel) {
  struct Case {
    const char* os_release;
    const char* kernel;
    const char* expected;
  };
  // PRETTY_NAME wins when it has text. Empty, absent or commented out, it gives way to NAME joined
  // with VERSION_ID, as in "Fedora Linux 40". The kernel release follows in parentheses without
  // its line end, and an empty one adds nothing.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"},
      {"NAME=Fedora Linux\nVERSION_ID=40\n", "6.8.5", "Fedora Linux 40 (6.8.5)"},
      {"NAME='Alt'\n# PRETTY_NAME=\"commented\"\n", "5.10.0\n", "Alt (5.10.0)"},
      {"PRETTY_NAME=\"\"\nNAME=Arch Linux\n", "6.9.1-arch1", "Arch Linux (6.9.1-arch1)"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "", "Say \"hi\""},
      {"", "6.1.0", "Linux 6.1.0"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from(c.os_release, c.kernel), c.expected) << c.os_release;
}

TEST(OsVersion, ThisSystemIsKnown) {
  const std::string version = os_version_string();
  EXPECT_NE(version, "unknown");
  // A kernel release alone gives "Linux 6.1.0", without a parenthesis, so a system whose name was
  // not found fails here.
  EXPECT_NE(version.find('('), std::string::npos) << version;
}

}  // namespace
}  // namespace nivora::tools
