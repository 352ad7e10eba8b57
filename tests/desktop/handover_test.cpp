// The hand-over's frames: where the picture goes and how it shrinks and fades on the way.
#include "src/desktop/handover.hpp"

#include <gtest/gtest.h>

namespace nivora::desktop {
namespace {

using platform::WindowFrame;

TEST(HandoverTarget, ThePanelsBodyOrTheCornerOfTheMainWindow) {
  const WindowFrame main{100, 50, 1180, 820};
  // 16/10/16/26 logical pixels inside the panel's frame, scaled.
  EXPECT_EQ(handover_target(main, WindowFrame{900, 700, 300, 84}, 1.0), (WindowFrame{916, 710, 268, 48}));
  EXPECT_EQ(handover_target(main, WindowFrame{900, 700, 600, 168}, 2.0), (WindowFrame{932, 720, 536, 96}));
  // A frame too small for its insets keeps a 24-pixel body.
  EXPECT_EQ(handover_target(main, WindowFrame{0, 0, 56, 60}, 1.0), (WindowFrame{16, 10, 24, 24}));
  // No panel window: 204 × 48, 60 px from the right edge and 64 px above the bottom.
  EXPECT_EQ(handover_target(main, std::nullopt, 1.0), (WindowFrame{1016, 758, 204, 48}));
}

TEST(HandoverFrame, ShrinksTowardTheTargetAndFadesOnlyAtTheEnd) {
  const WindowFrame from{0, 0, 1000, 800};
  const WindowFrame to{900, 700, 100, 40};
  struct Case {
    double p;
    HandoverFrame want;
  };
  const Case cases[] = {
      {0.0, {{0, 0, 1000, 800}, 255}},
      // Centre e = 0.4p³ − 1.8p² + 2.4p, width e = 0.2p³ − 1.4p² + 2.2p, height e = 2p − p².
      // At 0.5: centre (860, 656), 302.5 × 230.
      {0.5, {{708, 541, 302, 230}, 255}},
      {0.72, {{844, 652, 160, 99}, 255}},
      // s = (0.9 − 0.72) / 0.28: opacity 1.384 s³ − 2.384 s² + 1 ≈ 0.382.
      {0.9, {{893, 694, 107, 47}, 97}},
      {1.0, {{900, 700, 100, 40}, 0}},
      {1.5, {{900, 700, 100, 40}, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(handover_frame(c.p, from, to), c.want) << "p = " << c.p;
}

TEST(HandoverFrame, NeverSmallerThanEightPixels) {
  const auto end = handover_frame(1.0, WindowFrame{0, 0, 400, 300}, WindowFrame{10, 10, 2, 2});
  EXPECT_EQ(end.frame.width, 8u);
  EXPECT_EQ(end.frame.height, 8u);
}

}  // namespace
}  // namespace nivora::desktop
