// Deep-link registration: the desktop entry's text and the scheme default set through xdg-mime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "src/platform/deep_links.hpp"

namespace nivora::platform {
namespace {

namespace fs = std::filesystem;

TEST(DeepLinks, EntryQuotesTheExecutable) {
  const auto entry = url_handler_desktop_entry("NIVORA", "/opt/my apps/ni\"vo$ra%1", {"nivora"});
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/ni\\\"vo\\$ra%%1\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/nivora;\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true"), std::string::npos);
}

TEST(DeepLinks, RegistersOnceAndSetsTheDefaultHandler) {
  const fs::path root = fs::temp_directory_path() / ("nivora-links-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);

  auto first = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  auto second = register_url_schemes(root / "data/applications", "NIVORA", "/usr/bin/nivora", {"nivora"});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);

  std::ifstream list(root / "config/mimeapps.list");
  std::stringstream text;
  text << list.rdbuf();
  EXPECT_NE(text.str().find("x-scheme-handler/nivora=nivora-url-handler.desktop"), std::string::npos) << text.str();
  fs::remove_all(root);
}

}  // namespace
}  // namespace nivora::platform
