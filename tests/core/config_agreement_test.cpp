// The embedded configuration: identity, the main window, the policy, and table/grant agreement.
#include <gtest/gtest.h>

#include <set>

#include "src/core/app_context.hpp"
#include "tests/core/test_config.hpp"

namespace nivora {
namespace {

// Checks the configuration documents against fixed values and against each other. The first test
// runs app.json through parse_app_config and pins its identity, window and policy. The grant test
// compares the raw JSON of the command and capability documents, without the core's own parsers.
// The remaining tests cover the origin check, which takes its scheme from app.json, and the
// profile script.
TEST(AppConfig, MainWindowAsConfigured) {
  auto config = parse_app_config(test::config("app.json"));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->product_name, "NIVORA");
  EXPECT_EQ(config->version, "1.6.7");
  EXPECT_EQ(config->identifier, "com.nivora.app");
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& main = config->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "NIVORA");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1180, 820));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(800, 650));
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_EQ(config->deep_link_schemes, std::vector<std::string>{"nivora"});
  // No remote origin anywhere in the page policy.
  for (const auto& [directive, sources] : config->policy) {
    for (const auto& source : sources) {
      EXPECT_FALSE(source.starts_with("https:")) << directive << " " << source;
    }
  }
}

TEST(AppConfig, EveryCommandHasItsGrantForMain) {
  const auto commands = test::config("commands.json");
  const auto caps = test::config("capabilities.json");
  std::set<std::string> names;
  for (const auto& c : commands["commands"]) names.insert(c["name"].get<std::string>());
  std::set<std::string> main_set;
  for (const auto& p : caps["permission_sets"]["main-window-all-commands"]) {
    // Drops the six characters of "allow-" and then swaps hyphens for underscores:
    // "allow-set-ui-locale" becomes "set-ui-locale" and then "set_ui_locale".
    std::string name = p.get<std::string>().substr(6);
    std::replace(name.begin(), name.end(), '-', '_');
    main_set.insert(name);
  }
  // Equality works both ways: a command without a grant fails, and so does a grant without a
  // command.
  EXPECT_EQ(names, main_set);
}

struct OriginCase {
  const char* url;
  bool app;
};

TEST(AppOrigin, OnlyTheAppsOwnPages) {
  auto config = *parse_app_config(test::config("app.json"));
  const OriginCase cases[] = {
      // The shell never serves pages over http(s): a page there gets no grants and no microphone.
      {"http://nivora.localhost/index.html", false},
      {"https://nivora.localhost/", false},
      {"http://nivora.localhost:80/x", false},
      {"http://nivora.localhost:8080/x", false},
      {"http://sub.nivora.localhost/", false},
      {"http://nivora.localhost.evil.com/", false},
      {"http://user@nivora.localhost/", false},
      {"nivora-app://localhost/index.html", true},
      {"NIVORA-APP://LOCALHOST/panel.html", true},
      {"nivora-app://localhost:99/index.html", true},
      {"nivora-app://other/index.html", false},
      {"file:///etc/passwd", false},
      {"https://example.com/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.url, config.app_scheme), c.app) << c.url;
}

// The quotes around desktop belong to the JSON encoding of the value.
TEST(ProfileScript, IsTheProfileAsJson) {
  EXPECT_EQ(profile_init_script("desktop"), "window.__NIVORA_PROFILE__ = \"desktop\";");
}

}  // namespace
}  // namespace nivora
