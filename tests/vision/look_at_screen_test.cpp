// look_at_screen on a fake screen: the picture sent, click points in screen points, the width ladder,
// and the second, zoomed reading or the precision note.
#include <gtest/gtest.h>

#include "src/computer/screenshots.hpp"
#include "src/vision/vision.hpp"
#include "tests/computer/computer_fixture.hpp"
#include "tests/vision/recording_gateway.hpp"

namespace nivora::vision::testing {
namespace {

using tools::vision::testing::RecordingGateway;
using tools::vision::testing::TempDataHome;
using Answer = RecordingGateway::Answer;

// Runs look_at_screen against a fake 1920 by 1080 screen and a gateway that hands out queued
// replies, then checks both what was sent and what came back. A test first queues one reply per
// expected reading with answer(), then calls look(), which passes the fixture's screen services
// and gateway to the function. The picture sent is narrower than the screen, so the expected click
// points are the model's pixel coordinates scaled back and shifted by the captured area's corner.
// Once the queue is empty the gateway gives a default reply without targets, so an unexpected
// extra request shows up in the request count rather than as an error.
class LookAtScreenTest : public computer::testing::ComputerTest {
 protected:
  LookAtScreenTest() {
    // At 96 dpi one screen pixel is one point here, so the expected numbers depend only on how far
    // the picture was shrunk.
    screen.set_monitors({{0, 0, 1920, 1080, true}});
    screen.set_dpi(96);
  }
  std::expected<tools::vision::ValueWithImages, base::Failure> look(
      Json args = Json::object(), std::size_t budget = tools::vision::kVisionByteBudget) {
    return look_at_screen(services, gateway, args, "Где кнопка?", nullptr, "t-1", "c1", budget);
  }
  void answer(Json reply) { gateway.queue.push_back(std::move(reply)); }

  TempDataHome home;
  RecordingGateway gateway;
};

TEST_F(LookAtScreenTest, FullHdGoesAt1024WithPointsForTheMouse) {
  // The third target lies one pixel past the right edge, the fourth is negative and the last gives
  // x as a string. The edge itself counts as inside: x = 1024 on a picture 1024 wide is kept.
  answer(Json{
      {"answer", "две кнопки"},
      {"targets", Json::array({Json{{"x", 100}, {"y", 50}, {"label", "OK"}}, Json{{"x", 1024}, {"y", 10}},
                               Json{{"x", 1025}, {"y", 10}}, Json{{"x", -1}, {"y", 5}}, Json{{"x", "12"}, {"y", 5}}})},
      {"model", Json{{"name", "m"}}}});
  auto outcome = look();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(gateway.requests.size(), 1u);
  const auto& sent = gateway.requests[0];
  EXPECT_EQ(sent.image_mime, "image/png");
  EXPECT_EQ(sent.image_width, 1024u);
  EXPECT_EQ(sent.image_height, 576u);
  EXPECT_FALSE(sent.mode.has_value());
  EXPECT_FALSE(sent.max_tokens.has_value());
  const Json& data = outcome->value;
  // 1920 / 1024 = 1.875 points per pixel; the targets outside or without numbers are left out.
  EXPECT_EQ(data["targets"], Json::array({Json{{"label", "OK"}, {"click_x", 187.5}, {"click_y", 93.8}},
                                          Json{{"label", ""}, {"click_x", 1920.0}, {"click_y", 18.8}}}));
  EXPECT_EQ(data["coordinates"], "click_x и click_y — точки экрана, передавай их в mouse_click как есть");
  EXPECT_EQ(data["model"], (Json{{"name", "m"}}));
  EXPECT_EQ(data["screenshot"]["point_scale"], 1.875);
  EXPECT_EQ(data["screenshot"]["captured"], "display");
  EXPECT_EQ(data["screenshot"]["path"], outcome->images[0]);
  // Two targets: no zoom, the precision note with the zoom box around the first.
  EXPECT_TRUE(data["precision"].get<std::string>().starts_with("1 пиксель снимка = 1.9 точки экрана."));
  // A 480 by 320 box centred on (187.5, 93.75) would start at (-52.5, -66.25), so it is moved to
  // the display's corner without being made smaller.
  EXPECT_EQ(data["refine_region"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 480}, {"height", 320}}));
  EXPECT_EQ(outcome->images.size(), 1u);
}

TEST_F(LookAtScreenTest, OneTargetIsAimedAgainOnAZoomedCapture) {
  // The spaces around the label are deliberate: the second question must quote it trimmed.
  answer(Json{{"answer", "вот"}, {"targets", Json::array({Json{{"x", 1000}, {"y", 560}, {"label", " Сохранить "}}})}});
  answer(Json{{"answer", "точно"}, {"targets", Json::array({Json{{"x", 240}, {"y", 160}, {"label", "Сохранить"}}})}});
  auto outcome = look();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(gateway.requests.size(), 2u);
  const auto& zoom = gateway.requests[1];
  // The second reading gets its own call id, derived from the first, so the two requests stay
  // distinguishable.
  EXPECT_EQ(zoom.call_id, "c1:aim");
  EXPECT_EQ(zoom.question,
            "Это увеличенный фрагмент экрана вокруг цели. Найди на нём «Сохранить» и верни ровно один target — "
            "точный центр этого объекта. Если его здесь нет, верни пустой список targets.");
  // The first target (1875, 1050) pushed back inside the display: the box's corner is at 1440, 760.
  const Json& aim = outcome->value["aim"];
  // Centred, the box would start at (1635, 890). The furthest corner that still fits is 1920 - 480
  // = 1440 and 1080 - 320 = 760.
  EXPECT_EQ(aim["region"], (Json{{"x", 1440.0}, {"y", 760.0}, {"width", 480}, {"height", 320}}));
  EXPECT_EQ(aim["was_points_per_pixel"], 1.9);
  EXPECT_EQ(aim["now_points_per_pixel"], 1.0);
  EXPECT_EQ(zoom.image_width, 480u);
  // The second reading replaces the first target instead of joining it. At one point per pixel,
  // 1440 + 240 = 1680 and 760 + 160 = 920.
  EXPECT_EQ(outcome->value["targets"],
            Json::array({Json{{"label", "Сохранить"}, {"click_x", 1680.0}, {"click_y", 920.0}}}));
  EXPECT_FALSE(outcome->value.contains("precision"));
  EXPECT_EQ(outcome->images.size(), 2u);
  EXPECT_EQ(aim["screenshot"]["path"], outcome->images[1]);
}

TEST_F(LookAtScreenTest, AZoomWithoutTargetOrWithAnErrorFallsBackToThePrecisionNote) {
  // Both rounds share one gateway, so its queue and its recorded requests are emptied first;
  // otherwise requests[1] would still be the zoom of the round before.
  for (const bool error : {false, true}) {
    gateway.queue.clear();
    gateway.requests.clear();
    answer(Json{{"targets", Json::array({Json{{"x", 10}, {"y", 10}}})}});
    if (error) {
      gateway.queue.push_back(std::unexpected(tools::vision::testing::fail("bad", "нет", 400)));
    } else {
      answer(Json{{"targets", Json::array()}});
    }
    auto outcome = look();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // This target has no label to quote, so the zoom question refers to the previous reading
    // instead.
    EXPECT_EQ(gateway.requests[1].question.find("предыдущего чтения") != std::string::npos, true);
    EXPECT_TRUE(outcome->value.contains("precision"));
    EXPECT_FALSE(outcome->value.contains("aim"));
    // The target of the first reading survives a failed zoom, and the call still succeeds.
    EXPECT_EQ(outcome->value["targets"].size(), 1u);
    // The first reply carries neither an answer nor a model; they are reported as an empty string
    // and null.
    EXPECT_EQ(outcome->value["answer"], "");
    EXPECT_EQ(outcome->value["model"], nullptr);
  }
}

TEST_F(LookAtScreenTest, ASmallRegionAtOnePointPerPixelIsNotZoomed) {
  answer(Json{{"targets", Json::array({Json{{"x", 10}, {"y", 10}}})}});
  // The region is 1000 wide, under the 1024 limit, so it is sent unscaled and clicks only need its
  // corner added: 100 + 10 = 110 and 200 + 10 = 210.
  auto outcome = look(Json{{"region", {{"x", 100}, {"y", 200}, {"width", 1000}, {"height", 500}}}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // A single target would start a zoom on the full screen, but at one point per pixel there is no
  // precision to gain.
  EXPECT_EQ(gateway.requests.size(), 1u);
  EXPECT_EQ(outcome->value["screenshot"]["point_scale"], 1.0);
  EXPECT_EQ(outcome->value["targets"][0]["click_x"], 110.0);
  EXPECT_EQ(outcome->value["targets"][0]["click_y"], 210.0);
  EXPECT_FALSE(outcome->value.contains("precision"));
}

TEST_F(LookAtScreenTest, TheWidthLadderAndItsEnd) {
  // Noise does not compress: the PNG shrinks only with the width.
  screen.set_painter([](std::int32_t x, std::int32_t y) {
    // Unsigned multiplication wraps, so this is a cheap repeatable hash of the position. Its top
    // three bytes become the colour channels, and neighbouring pixels have little in common.
    const std::uint32_t v = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8)};
  });
  answer(Json{{"answer", "шум"}});
  // The budget is the PNG at 640: 1024 and 800 are over it, 640 is taken.
  auto capture = computer::capture_screenshot_target(services, Json::object());
  ASSERT_TRUE(capture.has_value());
  // The sizes are measured with the same capture and scaling functions instead of being written
  // down, so the test does not depend on how well the PNG encoder compresses.
  const std::size_t at_800 = computer::scale_screenshot(*capture, 800.0)->png.size();
  const std::size_t budget = computer::scale_screenshot(*capture, 640.0)->png.size();
  // Without this gap the 800 step could fit the budget too, and the test would no longer show that
  // the ladder goes on to 640. A picture exactly as large as the budget is accepted.
  ASSERT_LT(budget, at_800);
  auto at_640 = look(Json::object(), budget);
  ASSERT_TRUE(at_640.has_value()) << at_640.error();
  EXPECT_EQ(gateway.requests[0].image_width, 640u);
  auto never = look(Json::object(), 10'000);
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().starts_with("Снимок слишком большой даже после уменьшения ("));
  EXPECT_TRUE(never.error().ends_with(" КБ). Сними отдельное окно (window_id) или область (region)"));
  EXPECT_EQ(never.error().kind(), base::FailureKind::too_large);
  // Still the one request of the successful call: the size is checked before anything is sent.
  EXPECT_EQ(gateway.requests.size(), 1u);
}

TEST_F(LookAtScreenTest, CaptureErrorsEndTheCall) {
  // The fixture has a single monitor. This runs while captures still work, so the error can only
  // come from the display number.
  EXPECT_EQ(look(Json{{"display", 3}}).error(), "Дисплея 3 нет. Вызови get_screen_size");
  screen.fail_captures("нет доступа к экрану");
  EXPECT_NE(look().error().find("нет доступа к экрану"), std::string::npos);
  EXPECT_TRUE(gateway.requests.empty());
}

}  // namespace
}  // namespace nivora::vision::testing
