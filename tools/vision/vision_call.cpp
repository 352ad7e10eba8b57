// The vision call and the reply readers.
#include "tools/vision/vision_call.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/cancel.hpp"
#include "tools/snapshots.hpp"

namespace nivora::tools::vision {

namespace {

// Sends one encoded picture to the gateway, with at most one repeat, and reads the reply.
// vision_gateway_call builds a request, classifies a failure, pauses, and tries again only for the
// model-side and connection classes; final failures are returned with their own message. A stop by
// the user can end it at either attempt or during the pause. The remaining functions check the
// inputs beforehand, pull the answer and the truncation flag out of the reply, and name the file
// for the saved copy.
enum class FailureClass { model_side, connection, final };

// Decides whether a repeat makes sense. A 500 qualifies only with the code "provider_error", while
// 502, 503 and 504 do with any code. "network_unavailable" counts as a lost connection only when
// there is no status. Whatever else comes, such as a 400, is final.
FailureClass classify(const VisionFailure& failure) {
  if (failure.status == 500 && failure.code == "provider_error") return FailureClass::model_side;
  if (failure.status == 502 || failure.status == 503 || failure.status == 504) return FailureClass::model_side;
  if (!failure.status && failure.code == "network_unavailable") return FailureClass::connection;
  return FailureClass::final;
}

// The marker may stand in the code itself or under details.reason, so both places are checked.
// details need not be an object.
bool in_flight(const VisionFailure& failure) {
  if (failure.code == "call_in_flight") return true;
  if (!failure.details.is_object()) return false;
  const auto reason = failure.details.find("reason");
  return reason != failure.details.end() && *reason == "call_in_flight";
}

// Meant for the two repeatable classes: anything other than model_side gets the connection text,
// so callers must return final failures beforehand. The wording says that the repeat did not help,
// so it fits only after a second attempt.
std::string composed(FailureClass kind, const VisionFailure& failure) {
  const char* head = kind == FailureClass::model_side
                         ? "Модель зрения на стороне НИВОРЫ сейчас сбоит — интернет у человека в порядке."
                         : "Нет связи с сервером НИВОРЫ — похоже, пропал интернет на компьютере.";
  return std::string(head) + " Повтор через пару секунд не помог. (" + failure.message + ")";
}

// Called anew for each attempt with the same ids. Base64 makes the picture a third larger: 3 MB of
// bytes become 4 MB of text.
VisionRequest build_request(const EncodedImage& image, const std::string& question, const VisionOptions& options,
                            const std::string& task_id, const std::string& call_id) {
  VisionRequest request;
  request.task_id = task_id;
  request.call_id = call_id;
  request.question = question;
  request.image_base64 = base::base64_encode(image.bytes);
  request.image_mime = image.mime;
  request.image_width = image.width;
  request.image_height = image.height;
  request.mode = options.mode;
  request.detail = options.detail;
  request.max_tokens = options.max_tokens;
  return request;
}

}  // namespace

// Returns true when the wait was cut short by a stop, and the caller then gives up. Without a
// token there is nothing to listen to, so it sleeps the full two seconds.
bool VisionGateway::pause_before_retry(const CancelToken* cancel) {
  if (cancel == nullptr) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return false;
  }
  return wait_call_cancelled_for(*cancel, std::chrono::seconds(2));
}

// Returns the question without surrounding white space. Missing, blank and non-string values share
// one error.
std::expected<std::string, base::Failure> require_question(const Json& args) {
  if (args.is_object()) {
    const auto it = args.find("question");
    if (it != args.end() && it->is_string()) {
      const std::string_view trimmed = base::trim_unicode_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(std::string(kNeedQuestion));
}

// Only white space counts as no id; otherwise the trimmed form is the one passed on.
std::expected<std::string, base::Failure> require_task_id(const std::optional<std::string>& task_id) {
  if (task_id) {
    const std::string_view trimmed = base::trim_unicode_space(*task_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(std::string(kNeedTask));
}

std::expected<Json, base::Failure> vision_gateway_call(VisionGateway& gateway, const EncodedImage& image,
                                                       const std::string& question, const VisionOptions& options,
                                                       const CancelToken* cancel, const std::string& task_id,
                                                       const std::string& call_id) {
  auto first = gateway.vision(build_request(image, question, options, task_id, call_id), cancel);
  if (first) return std::move(*first);
  // Tested before classify, which does not know "stopped" and would class it as final, returning
  // the raw message in place of the common stop text.
  if (first.error().code == "stopped") return std::unexpected(std::string(kVisionStopped));
  const FailureClass first_class = classify(first.error());
  if (first_class == FailureClass::final) return std::unexpected(first.error().message);

  // The token is checked once more after the pause, so a stop that arrives just as it ends still
  // prevents the second request.
  if (gateway.pause_before_retry(cancel) || is_cancelled(cancel)) return std::unexpected(std::string(kVisionStopped));
  auto second = gateway.vision(build_request(image, question, options, task_id, call_id), cancel);
  if (second) return std::move(*second);
  if (second.error().code == "stopped") return std::unexpected(std::string(kVisionStopped));
  // The backend is still busy with the first attempt: that failure is the one to report.
  if (in_flight(second.error())) return std::unexpected(composed(first_class, first.error()));
  const FailureClass second_class = classify(second.error());
  if (second_class == FailureClass::final) return std::unexpected(second.error().message);
  // The later failure decides the text: a 503 followed by a lost network is reported as a
  // connection problem.
  return std::unexpected(composed(second_class, second.error()));
}

// A reply that is not an object, or whose answer is missing or not a string, yields an empty
// string and no error.
std::string vision_answer_json(const Json& reply) {
  if (reply.is_object()) {
    const auto it = reply.find("answer");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Either sign is enough: truncated being the JSON value true, or finish_reason being "length". A
// string "true" or the number 1 does not count.
bool vision_result_flags(const Json& reply) {
  if (!reply.is_object()) return false;
  if (const auto it = reply.find("truncated"); it != reply.end() && *it == Json(true)) return true;
  const auto reason = reply.find("finish_reason");
  return reason != reply.end() && *reason == "length";
}

std::string vision_answer_note(bool text_mode, bool truncated) {
  std::string note = text_mode ? "Дословная расшифровка картинки моделью зрения: таблицы — Markdown, неразборчивое "
                                 "помечено [неразборчиво] — не угадывай его."
                               : "Ответ модели зрения по картинке; координат для клика здесь нет.";
  note +=
      " Числа сверяй с напечатанными итогами через calc; сомнительные строки перечитай look_at_image с region — "
      "фрагмент придёт крупно.";
  if (truncated) {
    note +=
        " Ответ оборвался по лимиту длины (truncated): остаток дочитай look_at_image с region по нижней, ещё не "
        "прочитанной части — например {\"x\": 0, \"y\": 0.5, \"width\": 1, \"height\": 0.5}.";
  }
  return note;
}

// Only chooses the path; the caller writes the bytes.
std::expected<std::string, base::Failure> save_vision_copy(std::string_view stem, const EncodedImage& image) {
  auto path = new_screenshot_path(stem);
  if (!path) return std::unexpected(std::move(path.error()));
  // Replaces the last three characters and keeps the dot, so "a.png" becomes "a.jpg" and the
  // extension matches the JPEG data. Other names and types are left alone.
  if (image.mime == "image/jpeg" && path->ends_with(".png")) path->replace(path->size() - 3, 3, "jpg");
  return path;
}

}  // namespace nivora::tools::vision
