// The look_at_image tool: an image file, turned and cut as asked, sent with the question.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/tool_registry.hpp"
#include "tools/vision/encode.hpp"
#include "tools/vision/vision_call.hpp"

namespace nivora::tools::vision {

// A vision tool gives the router its reply and the pictures it produced (the copies of what it sent).
using tools::ValueWithImages;

inline constexpr std::uint64_t kImageFileLimit = 41'943'040;

// Everything after the checks of the tool entry (question, backend, task id). `budget` is for tests.
[[nodiscard]] std::expected<ValueWithImages, base::Failure> look_at_image(
    VisionGateway& gateway, const Json& args, const std::string& question, const CancelToken* cancel,
    const std::string& task_id, const std::string& call_id, std::size_t budget = kVisionByteBudget);

// The picture a file holds, upright, without alpha, with its `prefer_png` flag; the texts of the tool.
struct PreparedSource {
  Image image;
  bool prefer_png = false;
};
[[nodiscard]] std::expected<PreparedSource, base::Failure> read_image_file(const std::string& path);

}  // namespace nivora::tools::vision
