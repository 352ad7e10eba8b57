// The thirteen computer tools: mouse, keyboard, windows, displays and screenshots.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "base/failure.hpp"
#include "src/computer/services.hpp"

namespace nivora::computer {

struct ComputerOutcome {
  nlohmann::json reply;
  std::optional<std::string> image_path;  // the PNG take_screenshot saved
};

[[nodiscard]] bool is_computer_tool(std::string_view name);
[[nodiscard]] std::span<const std::string_view> computer_tool_names();
// Runs one call on the calling thread; the error is the text for the model.
[[nodiscard]] std::expected<ComputerOutcome, base::Failure> computer_tool(const Services& services,
                                                                          std::string_view name,
                                                                          const nlohmann::json& args);

}  // namespace nivora::computer
