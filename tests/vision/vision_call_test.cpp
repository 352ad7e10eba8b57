// The vision call: the request body, the one retry and its texts, cancellation, and the reply readers.
#include <gtest/gtest.h>

#include <thread>
#include "tests/vision/recording_gateway.hpp"

#include "tools/cancel.hpp"

namespace nivora::tools::vision::testing {
namespace {

// Checks vision_gateway_call through a gateway that replays queued failures and counts requests
// and pauses, then the small functions that read replies and arguments. The call sends the picture
// once and, after a failure that may pass, pauses and sends it once more; the tests fix which
// failures qualify and which message the caller finally sees. The recording gateway does not
// sleep, so only the test of the real pause depends on the clock. These four bytes are not a
// decodable picture: the size is passed along as given.
const EncodedImage kImage{"\x01\x02\x03\xFF", "image/jpeg", 4, 3};
// Both prefixes end with an open bracket; each case adds the message of the failure it expects to
// be quoted, and the closing bracket.
constexpr const char* kModel =
    "Модель зрения на стороне НИВОРЫ сейчас сбоит — интернет у человека в порядке. Повтор через пару секунд не помог. "
    "(";
constexpr const char* kNet =
    "Нет связи с сервером НИВОРЫ — похоже, пропал интернет на компьютере. Повтор через пару секунд не помог. (";

TEST(VisionCall, TheRequestCarriesTheImageAndOnlyTheOptionsSet) {
  RecordingGateway gateway;
  auto reply =
      vision_gateway_call(gateway, kImage, "Что тут?", VisionOptions{4096, "answer", "high"}, nullptr, "t1", "c1");
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(gateway.requests.size(), 1u);
  const VisionRequest& sent = gateway.requests[0];
  // The bytes 01 02 03 encode to "AQID", and the single byte FF left over becomes "/w==" with
  // padding.
  EXPECT_EQ(sent.image_base64, "AQID/w==");
  EXPECT_EQ(sent.image_mime, "image/jpeg");
  EXPECT_EQ(sent.image_width, 4u);
  EXPECT_EQ(sent.image_height, 3u);
  EXPECT_EQ(sent.task_id, "t1");
  EXPECT_EQ(sent.call_id, "c1");
  EXPECT_EQ(sent.max_tokens, 4096u);
}

TEST(VisionCall, RetriesOnceAfterTransientFailures) {
  // A 502, 503 or 504 is retried whatever its code. A 500 is retried as provider_error but final
  // as http_error, and network_unavailable is retried only when there is no status, since a status
  // means a server did answer. Timeouts and stops are final. A case that sent more requests than
  // it has answers would get the gateway's default success, and so fail the check for an error.
  const struct {
    const char* name;
    std::vector<RecordingGateway::Answer> answers;
    std::string want;  // empty: the answer comes back
    std::size_t requests;
  } cases[] = {
      {"final 500 http_error", {std::unexpected(fail("http_error", "boom", 500))}, "boom", 1},
      {"timeout is final",
       {std::unexpected(fail("timeout", "Превышено время ожидания ответа сервера", std::nullopt))},
       "Превышено время ожидания ответа сервера",
       1},
      {"503 twice",
       {std::unexpected(fail("x", "one", 503)), std::unexpected(fail("x", "two", 503))},
       std::string(kModel) + "two)",
       2},
      {"provider 500 twice",
       {std::unexpected(fail("provider_error", "p1", 500)), std::unexpected(fail("provider_error", "p2", 500))},
       std::string(kModel) + "p2)",
       2},
      {"network twice",
       {std::unexpected(fail("network_unavailable", "n1", std::nullopt)),
        std::unexpected(fail("network_unavailable", "n2", std::nullopt))},
       std::string(kNet) + "n2)",
       2},
      {"502 then in flight",
       {std::unexpected(fail("x", "first", 502)), std::unexpected(fail("call_in_flight", "busy", 409))},
       std::string(kModel) + "first)",
       2},
      {"in flight in details",
       {std::unexpected(fail("network_unavailable", "gone", std::nullopt)),
        std::unexpected(fail("conflict", "busy", 409, Json{{"reason", "call_in_flight"}}))},
       std::string(kNet) + "gone)",
       2},
      {"transient then final",
       {std::unexpected(fail("x", "first", 504)), std::unexpected(fail("bad", "Плохой запрос", 400))},
       "Плохой запрос",
       2},
      {"transient then answer", {std::unexpected(fail("x", "first", 503)), Json{{"answer", "ok"}}}, "", 2},
      {"stopped",
       {std::unexpected(fail("stopped", "Выполнение остановлено пользователем", std::nullopt))},
       std::string(kVisionStopped),
       1},
      {"network is not retried with a status", {std::unexpected(fail("network_unavailable", "n", 418))}, "n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGateway gateway;
    gateway.queue.assign(c.answers.begin(), c.answers.end());
    auto reply = vision_gateway_call(gateway, kImage, "q", {}, nullptr, "t", "c");
    if (c.want.empty()) {
      EXPECT_TRUE(reply.has_value());
    } else {
      ASSERT_FALSE(reply.has_value());
      // After two transient failures the second is quoted. If the retry only reports that the call
      // is still in flight, by code or in the details, the first is quoted instead, because "busy"
      // says nothing about what went wrong. A final failure on the retry is passed on bare,
      // without the prefix.
      EXPECT_EQ(reply.error(), c.want);
    }
    EXPECT_EQ(gateway.requests.size(), c.requests);
    // The pause belongs to the retry: one between two requests, none when the first result is
    // final.
    EXPECT_EQ(gateway.pauses, c.requests == 2 ? 1 : 0);
  }
}

TEST(VisionCall, AStopDuringThePauseSendsNoSecondRequest) {
  RecordingGateway gateway;
  gateway.queue.push_back(std::unexpected(fail("x", "first", 503)));
  // Makes the pause report a stop. A second request would find the queue empty and succeed, so the
  // checks below would catch it.
  gateway.stop_in_pause = true;
  auto reply = vision_gateway_call(gateway, kImage, "q", {}, nullptr, "t", "c");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kVisionStopped);
  EXPECT_EQ(gateway.requests.size(), 1u);
}

TEST(VisionCall, TheRealPauseEndsAtTheStop) {
  CancelState registry;
  auto token = cancel_register(registry, "pause");
  // Derives from VisionGateway directly, because RecordingGateway overrides the pause under test.
  // The vision method is there only to make the class concrete.
  struct Waiting : VisionGateway {
    std::expected<Json, VisionFailure> vision(const VisionRequest&, const CancelToken*) override { return Json(); }
  } gateway;
  // Declared after the registry, so the thread is joined before the registry is destroyed. The
  // stop may land before or during the pause; the result is true either way.
  std::jthread stopper([&] { cancel_call(registry, "pause"); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(gateway.pause_before_retry(&token));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(VisionReply, AnswerTruncationAndTheNote) {
  EXPECT_EQ(vision_answer_json(Json{{"answer", "да"}}), "да");
  // An answer of the wrong type, or a reply that is not an object, reads as empty text and not as
  // an error.
  EXPECT_EQ(vision_answer_json(Json{{"answer", 5}}), "");
  EXPECT_EQ(vision_answer_json(Json::array()), "");
  EXPECT_TRUE(vision_result_flags(Json{{"truncated", true}}));
  EXPECT_TRUE(vision_result_flags(Json{{"finish_reason", "length"}}));
  // Either sign of truncation is enough: an explicit false does not outweigh a finish reason of
  // "length".
  EXPECT_TRUE(vision_result_flags(Json{{"truncated", false}, {"finish_reason", "length"}}));
  // Only a boolean true counts, not a string.
  EXPECT_FALSE(vision_result_flags(Json{{"truncated", "yes"}, {"finish_reason", "stop"}}));

  const std::string complete = vision_answer_note(false, false);
  EXPECT_TRUE(complete.starts_with("Ответ модели зрения по картинке; координат для клика здесь нет. Числа сверяй"));
  EXPECT_EQ(complete.find("truncated"), std::string::npos);
  const std::string cut = vision_answer_note(true, true);
  EXPECT_TRUE(cut.starts_with("Дословная расшифровка картинки моделью зрения"));
  EXPECT_TRUE(cut.ends_with("{\"x\": 0, \"y\": 0.5, \"width\": 1, \"height\": 0.5}."));
}

TEST(VisionArgs, QuestionAndTaskId) {
  EXPECT_EQ(require_question(Json{{"question", "  где итог?  "}}).value(), "где итог?");
  // Blank, wrong type, missing key and null arguments all end in the same refusal, so the reader
  // must not assume it was given an object.
  for (const Json& args : {Json{{"question", "   "}}, Json{{"question", 5}}, Json::object(), Json(nullptr)}) {
    EXPECT_EQ(require_question(args).error(), kNeedQuestion) << args.dump();
  }
  // The id is returned trimmed, and one that is empty after trimming is treated like an absent
  // one.
  EXPECT_EQ(require_task_id(std::string(" t-1 ")).value(), "t-1");
  EXPECT_EQ(require_task_id(std::string("  ")).error(), kNeedTask);
  EXPECT_EQ(require_task_id(std::nullopt).error(), kNeedTask);
}

}  // namespace
}  // namespace nivora::tools::vision::testing
