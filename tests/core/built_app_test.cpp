// What the built app serves: the command bodies and the tools its start-up registers, and its embedded
// front end.
// config/commands-without-body.json is the one list of the table's commands that no body serves
// yet; it must be exact, and no page may call a command on it (the page tests' fake command layer
// refuses to stand in for one, so a page feature resting on it would work in tests only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <set>

#include "src/app/subsystems.hpp"
#include "src/core/app.hpp"
#include "src/core/assets.hpp"
#include "src/core/embedded.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "tests/core/test_config.hpp"

namespace nivora {
namespace {

std::set<std::string> listed_without_body() {
  const auto document = test::config("commands-without-body.json");
  std::set<std::string> names;
  for (const auto& name : document.at("commands")) names.insert(name.get<std::string>());
  return names;
}

// The command bodies exactly as the executable's start-up registers them.
std::set<std::string> commands_without_body() {
  const auto& bundle = embedded_bundle();
  auto context = generate_app_context(bundle);
  EXPECT_TRUE(context.has_value()) << context.error();
  platform::FakeShell shell;
  App app(std::move(*context), shell, LaunchFacts{});
  register_core_commands(app);
  register_subsystems(app);
  std::set<std::string> names;
  for (const auto& spec : app.commands().table().commands()) {
    if (!app.commands().has_body(spec.name)) names.insert(spec.name);
  }
  return names;
}

std::vector<std::string> difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(BuiltApp, TheListOfCommandsWithoutABodyIsExact) {
  const auto listed = listed_without_body();
  const auto missing = commands_without_body();
  EXPECT_EQ(difference(listed, missing), std::vector<std::string>{})
      << "these commands have a core body now: take them off config/commands-without-body.json";
  EXPECT_EQ(difference(missing, listed), std::vector<std::string>{})
      << "these commands have no core body: build it, or put them on config/commands-without-body.json";
}

// The engine was built with the manifest generated from the core's registry; the app serves exactly it.
TEST(BuiltApp, ServesTheToolsOfTheManifestTheEngineWasBuiltWith) {
  const Json built_with = Json::parse(test::read_text(NIVORA_TOOL_MANIFEST_FILE));
  EXPECT_EQ(tools::tool_manifest(*core_tool_registry()), built_with)
      << "the generated tool manifest is stale: rebuild (cmake --build build --target nivora_tool_manifest_json)";
}

// Asked through execute_tool as the page asks it, the started app serves none of the engine's tools
// listed without a handler.
TEST(BuiltApp, AnswersEveryToolListedWithoutAHandlerAsUnknown) {
  const auto& bundle = embedded_bundle();
  auto context = generate_app_context(bundle);
  ASSERT_TRUE(context.has_value()) << context.error();
  platform::FakeShell shell;
  App app(std::move(*context), shell, LaunchFacts{});
  register_core_commands(app);
  register_subsystems(app);
  // Every core tool of the engine has its handler in this build: the list may be empty, never missing.
  const auto listed = test::config("tools-without-handler.json").at("core");
  ASSERT_TRUE(listed.is_array());
  const Json manifest = tools::tool_manifest(*core_tool_registry());
  for (const auto& name : listed) {
    EXPECT_FALSE(manifest["tools"].contains(name.get<std::string>())) << name;
    std::promise<CommandReply> done;
    auto answered = done.get_future();
    app.dispatch(platform::PageCall{"main", PageOrigin::app, "execute_tool", Json{{"request", {{"name", name}}}},
                                    [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    const auto reply = answered.get();
    ASSERT_TRUE(reply.has_value()) << name;
    EXPECT_EQ((*reply)["code"], "unknown_tool") << name << ": " << reply->dump();
  }
}

TEST(BuiltApp, NoPageCallsACommandWithoutABody) {
  const auto listed = listed_without_body();
  std::vector<std::string> calls;
  for (const auto& asset : embedded_bundle().assets) {
    if (!asset.key.ends_with(".js") && !asset.key.ends_with(".html")) continue;
    const auto text = brotli_decompress(asset.data, asset.original_size);
    ASSERT_TRUE(text.has_value()) << asset.key;
    // A page names a command as a string literal (the page tests refuse any other form of call).
    for (const auto& name : listed) {
      for (const char quote : {'"', '\'', '`'}) {
        if (text->find(quote + name + quote) != std::string::npos) {
          calls.push_back(std::string(asset.key) + " calls " + name);
          break;
        }
      }
    }
  }
  EXPECT_EQ(calls, std::vector<std::string>{}) << "a page calls a command that has no core body in this build";
}

TEST(BuiltApp, EveryAssetIsServedWithItsOwnType) {
  ASSERT_FALSE(embedded_bundle().assets.empty());
  for (const auto& asset : embedded_bundle().assets) {
    const std::string type = AssetServer::content_type_for(asset.key);
    EXPECT_NE(type, "application/octet-stream") << asset.key << " has no content type of its own";
  }
}

// Whether the page holding `address` is mapped into this process now (the present bit of its entry in
// /proc/self/pagemap).
bool page_present(const void* address) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::uint64_t entry = 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / page * sizeof entry);
  EXPECT_EQ(::pread(fd, &entry, sizeof entry, offset), static_cast<ssize_t>(sizeof entry));
  ::close(fd);
  return (entry >> 63) != 0;
}

// The start hands back the pages of the assets it served: they leave the process and read the same
// when the web view asks again.
TEST(BuiltApp, AssetsReadTheSameAfterTheirPagesAreHandedBack) {
  const auto assets = embedded_bundle().assets;
  std::vector<std::string> bodies;
  for (const auto& asset : assets) {
    auto body = brotli_decompress(asset.data, asset.original_size);
    ASSERT_TRUE(body.has_value()) << asset.key;
    bodies.push_back(std::move(*body));
  }
  const auto largest = std::max_element(assets.begin(), assets.end(),
                                        [](const auto& a, const auto& b) { return a.data.size() < b.data.size(); });
  ASSERT_GT(largest->data.size(), 3u * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  const unsigned char* middle = largest->data.data() + largest->data.size() / 2;
  ASSERT_TRUE(page_present(middle));

  release_asset_pages(assets);
  EXPECT_FALSE(page_present(middle)) << largest->key;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    EXPECT_EQ(brotli_decompress(assets[i].data, assets[i].original_size), bodies[i]) << assets[i].key;
  }
}

}  // namespace
}  // namespace nivora
