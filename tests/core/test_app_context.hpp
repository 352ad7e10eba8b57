// The application context generated from the configuration documents of the source tree.
#pragma once

#include <expected>
#include <string>

#include "src/core/app_context.hpp"
#include "src/core/embedded.hpp"
#include "tests/core/test_config.hpp"

namespace nivora::test {

inline std::expected<AppContext, std::string> source_app_context() {
  // The bundle holds views: the documents must outlive the context's generation.
  const std::string app_json = read_text(source_dir() / "config/app.json");
  const std::string commands_json = read_text(source_dir() / "config/commands.json");
  const std::string caps_json = read_text(source_dir() / "config/capabilities.json");
  return generate_app_context(EmbeddedBundle{{}, {}, app_json, commands_json, caps_json});
}

}  // namespace nivora::test
