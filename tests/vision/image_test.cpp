// Pixel work: orientation tags, turns, flattening onto white, the pixel ceiling and the resampler.
#include <gtest/gtest.h>

#include "tests/vision/image_fixtures.hpp"
#include "tools/vision/image.hpp"

namespace nivora::tools::vision::testing {
namespace {

// A 3×2 picture whose grey values name their place: 10·(y + 1) + x.
Image numbered() {
  return painted(3, 2, 1, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    *p = static_cast<std::uint8_t>(10 * (y + 1) + x);
  });
}

std::vector<std::uint8_t> rows(const Image& image) {
  return image.pixels;
}

TEST(Orientation, EveryTagPutsThePictureUpright) {
  // Source:  10 11 12
  //          20 21 22
  const struct {
    int tag;
    std::uint32_t width, height;
    std::vector<std::uint8_t> pixels;
  } cases[] = {
      {1, 3, 2, {10, 11, 12, 20, 21, 22}}, {2, 3, 2, {12, 11, 10, 22, 21, 20}},  // mirrored left to right
      {3, 3, 2, {22, 21, 20, 12, 11, 10}},                                       // half a turn
      {4, 3, 2, {20, 21, 22, 10, 11, 12}},                                       // mirrored top to bottom
      {5, 2, 3, {10, 20, 11, 21, 12, 22}},                                       // transposed
      {6, 2, 3, {20, 10, 21, 11, 22, 12}},                                       // a quarter turn clockwise
      {7, 2, 3, {22, 12, 21, 11, 20, 10}},                                       // transverse
      {8, 2, 3, {12, 22, 11, 21, 10, 20}},                                       // a quarter turn counter-clockwise
      {0, 3, 2, {10, 11, 12, 20, 21, 22}},                                       // not a tag value
      {9, 3, 2, {10, 11, 12, 20, 21, 22}},
  };
  for (const auto& c : cases) {
    const Image upright = apply_orientation(numbered(), c.tag);
    EXPECT_EQ(upright.width, c.width) << c.tag;
    EXPECT_EQ(upright.height, c.height) << c.tag;
    EXPECT_EQ(rows(upright), c.pixels) << c.tag;
  }
  EXPECT_EQ(rows(rotate_clockwise(numbered(), 90)), rows(apply_orientation(numbered(), 6)));
  EXPECT_EQ(rows(rotate_clockwise(numbered(), 270)), rows(apply_orientation(numbered(), 8)));
}

TEST(Orientation, LargePicturesTurnAcrossTilesAndThreads) {
  // Wider than one tile and large enough for several threads.
  const Image big = quadrants(2100, 1300);
  const Image turned = rotate_clockwise(big, 90);
  ASSERT_EQ(turned.width, 1300u);
  ASSERT_EQ(turned.height, 2100u);
  // Clockwise: the blue bottom-left comes to the top left, the red top-left to the top right.
  EXPECT_EQ(pixel_at(turned, 10, 10)[2], 255);
  EXPECT_EQ(pixel_at(turned, 10, 10)[0], 0);
  EXPECT_EQ(pixel_at(turned, 1290, 10)[0], 255);
  EXPECT_EQ(pixel_at(turned, 1290, 2090)[1], 255);
  EXPECT_EQ(pixel_at(turned, 1290, 2090)[0], 0);
  EXPECT_EQ(rows(rotate_clockwise(rotate_clockwise(turned, 180), 90)), rows(big));
}

TEST(Flatten, CompositesOntoWhite) {
  Image rgba{4, 1, 4, {200, 100, 0, 0, 200, 100, 0, 255, 200, 100, 0, 128, 0, 0, 0, 1}};
  const Image flat = flatten_on_white(rgba);
  EXPECT_EQ(flat.channels, 3);
  // Transparent becomes white, opaque stays, half blends, nearly transparent black is nearly white.
  EXPECT_EQ(flat.pixels, (std::vector<std::uint8_t>{255, 255, 255, 200, 100, 0, 227, 177, 127, 254, 254, 254}));
  Image grey_alpha{2, 1, 2, {0, 0, 90, 255}};
  EXPECT_EQ(flatten_on_white(grey_alpha).pixels, (std::vector<std::uint8_t>{255, 90}));
  Image rgb{1, 1, 3, {1, 2, 3}};
  EXPECT_EQ(flatten_on_white(rgb).pixels, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PixelCeiling, SizesAsTheRuleGivesThem) {
  const struct {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {
      {4000, 3000, 4000, 3000}, {5000, 3000, 4582, 2749}, {8000, 6000, 4098, 3074}, {100000, 10, 65535, 6},
      {65535, 1, 65535, 1},     {1, 30000, 1, 30000},     {6000, 4000, 4347, 2898}, {3, 20000000, 1, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel_ceiling_size(c.w, c.h), (Size{c.want_w, c.want_h})) << c.w << "×" << c.h;
  }
}

TEST(Resample, FlatStaysFlatAndSizesAreExact) {
  const Image flat = painted(97, 41, 3, [](std::uint32_t, std::uint32_t, std::uint8_t* p) {
    p[0] = 17;
    p[1] = 130;
    p[2] = 250;
  });
  for (const Size size : {Size{50, 20}, Size{300, 7}, Size{1, 1}, Size{97, 200}, Size{13, 41}}) {
    const Image out = resample_catmull_rom(flat, size.width, size.height);
    ASSERT_EQ(out.width, size.width);
    ASSERT_EQ(out.height, size.height);
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 17);
      ASSERT_EQ(out.pixels[i + 1], 130);
      ASSERT_EQ(out.pixels[i + 2], 250);
    }
  }
}

TEST(Resample, ShrinkingAveragesAndKeepsPlaces) {
  // Black and white columns two pixels wide: halving gives stripes, quartering gives grey.
  const Image stripes =
      painted(64, 8, 1, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) { *p = (x / 2) % 2 ? 255 : 0; });
  const Image quarter = resample_catmull_rom(stripes, 16, 8);
  for (std::uint32_t x = 2; x < 14; ++x) EXPECT_NEAR(pixel_at(quarter, x, 4)[0], 128, 3) << x;
  // The quadrants stay where they were at a fifth of the size, on several threads.
  const Image small = resample_catmull_rom(quadrants(3000, 2000), 600, 400);
  EXPECT_EQ(pixel_at(small, 100, 100)[0], 255);
  EXPECT_EQ(pixel_at(small, 500, 100)[1], 255);
  EXPECT_EQ(pixel_at(small, 100, 300)[2], 255);
  EXPECT_EQ(pixel_at(small, 500, 300)[0], 255);
  EXPECT_EQ(pixel_at(small, 500, 300)[2], 255);
}

TEST(Resample, AStripOfOnePixelAndAnEnlargement) {
  const Image strip = painted(
      1, 3000, 3, [](std::uint32_t, std::uint32_t y, std::uint8_t* p) { p[0] = p[1] = p[2] = y < 1500 ? 0 : 200; });
  const Image shorter = resample_catmull_rom(strip, 1, 300);
  EXPECT_EQ(shorter.width, 1u);
  EXPECT_EQ(pixel_at(shorter, 0, 10)[0], 0);
  EXPECT_EQ(pixel_at(shorter, 0, 290)[0], 200);
  const Image bigger = resample_catmull_rom(quadrants(400, 300), 1200, 900);
  EXPECT_EQ(pixel_at(bigger, 100, 100)[0], 255);
  EXPECT_EQ(pixel_at(bigger, 1100, 800)[1], 255);
}

}  // namespace
}  // namespace nivora::tools::vision::testing
