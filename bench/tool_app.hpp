// The application as the page reaches it, for the tool benchmarks: the command table, the grants and
// the tool runtime, on a shell that only records.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "src/core/app.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "src/tool_runtime/tool_runtime.hpp"

namespace nivora::bench {

// One execute_tool call through the application's command layer, waited for.
inline CommandReply execute_tool(App& app, Json request) {
  std::promise<CommandReply> done;
  auto answered = done.get_future();
  app.dispatch(platform::PageCall{"main", PageOrigin::app, "execute_tool", Json{{"request", std::move(request)}},
                                  [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
  return answered.get();
}

class ToolApp {
 public:
  ToolApp() {
    const char* from_env = std::getenv("NIVORA_SOURCE_DIR");
    const std::filesystem::path source =
        from_env != nullptr ? std::filesystem::path(from_env) : std::filesystem::path(NIVORA_SOURCE_DIR_DEFAULT);
    app_json_ = read(source / "config/app.json");
    commands_json_ = read(source / "config/commands.json");
    capabilities_json_ = read(source / "config/capabilities.json");
    EmbeddedBundle bundle{{}, {}, app_json_, commands_json_, capabilities_json_};
    auto context = generate_app_context(bundle);
    if (!context) {
      std::fprintf(stderr, "app context: %s\n", context.error().c_str());
      std::exit(1);
    }
    (void)shell_.build(shell_config(*context), {}, {});
    app_ = std::make_unique<App>(std::move(*context), shell_, LaunchFacts{});
    register_tool_runtime(*app_);
  }

  [[nodiscard]] App& app() { return *app_; }

  // One execute_tool call as the main window makes it, until the reply text the page receives.
  std::string call(const std::string& tool, const Json& args) {
    Json request = {{"name", tool}, {"args", args}, {"call_id", "bench-" + std::to_string(++calls_)}};
    std::promise<CommandReply> done;
    auto answered = done.get_future();
    app_->dispatch(platform::PageCall{"main", PageOrigin::app, "execute_tool", Json{{"request", request}},
                                      [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    auto reply = answered.get();
    if (!reply || !(*reply)["ok"].get<bool>()) {
      std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), (reply ? *reply : reply.error()).dump().c_str());
      std::exit(1);
    }
    return reply->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string app_json_, commands_json_, capabilities_json_;  // the bundle refers to them
  platform::FakeShell shell_;
  std::unique_ptr<App> app_;
  int calls_ = 0;
};

}  // namespace nivora::bench
