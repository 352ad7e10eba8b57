// The body of POST /v1/vision: what the tools library hands the backend client for one vision request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nivora::tools::vision {

struct VisionRequest {
  std::string task_id;
  std::string call_id;
  std::string question;
  std::string image_base64;
  std::string image_mime;
  std::optional<std::string> mode;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> max_tokens;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

}  // namespace nivora::tools::vision
