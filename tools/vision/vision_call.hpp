// One vision request through the backend, as the tools library sees it: the gateway it is handed,
// the request body, one retry after a transient failure, and the readers of the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/vision/encode.hpp"
#include "tools/vision/vision_request.hpp"

namespace nivora::tools {
class CancelToken;
}

namespace nivora::tools::vision {

using Json = nlohmann::json;

struct VisionOptions {
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> mode;
  std::optional<std::string> detail;
};

// How the backend refused: its code and message, the HTTP status when an answer came, its details.
struct VisionFailure {
  std::string code;
  std::string message;
  std::optional<int> status;
  Json details;
};

// What the application hands the library: the backend's vision call. The library itself never opens
// a connection. A call stopped through its token fails with the code "stopped".
class VisionGateway {
 public:
  virtual ~VisionGateway() = default;
  [[nodiscard]] virtual std::expected<Json, VisionFailure> vision(const VisionRequest& request,
                                                                  const CancelToken* cancel) = 0;
  // The pause before the one retry: 2 seconds, ended early by a stop. True when the call was stopped.
  [[nodiscard]] virtual bool pause_before_retry(const CancelToken* cancel);
};

inline constexpr std::string_view kVisionStopped = "Чтение изображения остановлено пользователем";
inline constexpr std::string_view kNeedQuestion =
    "Нужен аргумент question: что именно найти или прочитать на снимке или изображении";
inline constexpr std::string_view kNeedAccount =
    "Чтение изображений моделью доступно только в приложении с аккаунтом НИВОРЫ";
inline constexpr std::string_view kNeedTask = "Чтение изображений недоступно вне задачи: нет task_id";

// The trimmed `question`, or kNeedQuestion.
[[nodiscard]] std::expected<std::string, base::Failure> require_question(const Json& args);
// The trimmed task id, or kNeedTask.
[[nodiscard]] std::expected<std::string, base::Failure> require_task_id(const std::optional<std::string>& task_id);

// The request, one retry after a model-side or connection failure, and the texts of the Part's rules.
[[nodiscard]] std::expected<Json, base::Failure> vision_gateway_call(
    VisionGateway& gateway, const EncodedImage& image, const std::string& question, const VisionOptions& options,
    const CancelToken* cancel, const std::string& task_id, const std::string& call_id);

// `answer` when it is a string, else "".
[[nodiscard]] std::string vision_answer_json(const Json& reply);
// `truncated` true, or `finish_reason` "length".
[[nodiscard]] bool vision_result_flags(const Json& reply);
// The note beside a look_at_image answer.
[[nodiscard]] std::string vision_answer_note(bool text_mode, bool truncated);

// The path for the copy of what is sent: a new screenshot path for the stem, with the extension
// "jpg" for a JPEG. Error: "Не удалось создать каталог для скриншотов".
[[nodiscard]] std::expected<std::string, base::Failure> save_vision_copy(std::string_view stem,
                                                                         const EncodedImage& image);

}  // namespace nivora::tools::vision
