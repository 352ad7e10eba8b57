// The vision tools in the application: look_at_image and look_at_screen through vision_tool, and
// read_pdf with recognition, all reaching the backend's vision service through its client state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/computer/services.hpp"
#include "tools/tool_registry.hpp"
#include "tools/vision/look_at_image.hpp"

namespace nivora {
class App;
}
namespace nivora::backend {
class BackendState;
}

namespace nivora::vision {

using Json = nlohmann::json;
using tools::ValueWithImages;

// The backend client as the tools library's gateway.
class BackendVisionGateway final : public tools::vision::VisionGateway {
 public:
  explicit BackendVisionGateway(std::shared_ptr<backend::BackendState> state) : state_(std::move(state)) {}
  [[nodiscard]] std::expected<Json, tools::vision::VisionFailure> vision(const tools::vision::VisionRequest& request,
                                                                         const tools::CancelToken* cancel) override;

 private:
  std::shared_ptr<backend::BackendState> state_;
};

// Registers look_at_image, look_at_screen and read_pdf's recognition of scanned pages (its `ocr` variant).
void register_vision_tools(tools::ToolRegistry& registry);

// The router's entry for look_at_image and look_at_screen.
[[nodiscard]] std::expected<ValueWithImages, base::Failure> vision_tool(App& app, std::string_view name,
                                                                        const Json& args,
                                                                        const tools::CancelToken* cancel,
                                                                        const std::optional<std::string>& task_id,
                                                                        const std::optional<std::string>& call_id);

// The router's entry for read_pdf with `ocr` true.
[[nodiscard]] std::expected<ValueWithImages, base::Failure> read_pdf_ocr_tool(
    App& app, const Json& args, const tools::CancelToken* cancel, const std::optional<std::string>& task_id,
    const std::optional<std::string>& call_id);

// look_at_screen after the entry's checks, on the given platform services. The PNG budget is for tests.
[[nodiscard]] std::expected<ValueWithImages, base::Failure> look_at_screen(
    const computer::Services& services, tools::vision::VisionGateway& gateway, const Json& args,
    const std::string& question, const tools::CancelToken* cancel, const std::string& task_id,
    const std::string& call_id, std::size_t budget = tools::vision::kVisionByteBudget);

}  // namespace nivora::vision
