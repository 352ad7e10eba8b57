// Resampling to 16 kHz: the chunking the detector relies on, and the converted sound against the
// exact tones at 16 kHz (numbers computed here, not by the resampler) and against sox's converter.
#include <gtest/gtest.h>

#include <cmath>

#include "src/wake_word/resampler.hpp"
#include "tests/wake_word/wake_fixture.hpp"

namespace nivora::wake_word {
namespace {

using namespace testing;

std::vector<float> feed(WakeWordResampler& resampler, const std::vector<float>& input, std::size_t block) {
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += block) {
    std::vector<float> part(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, input.size())));
    auto converted = resampler.resample(part);
    EXPECT_TRUE(converted.has_value());
    if (converted) out.insert(out.end(), converted->begin(), converted->end());
  }
  return out;
}

TEST(Resampler, SixteenKilohertzPassesThroughUnchanged) {
  auto resampler = WakeWordResampler::create(16000);
  ASSERT_TRUE(resampler.has_value());
  EXPECT_TRUE(resampler->resample({})->empty());
  const std::vector<float> block{0.5F, -0.25F, 1.0F};
  EXPECT_EQ(*resampler->resample(block), block);
}

TEST(Resampler, WorksInChunksOf1024InputSamples) {
  auto resampler = WakeWordResampler::create(48000);
  ASSERT_TRUE(resampler.has_value());
  const std::vector<float> block(480, 0.1F);
  EXPECT_TRUE(resampler->resample(block)->empty());
  EXPECT_TRUE(resampler->resample(block)->empty());
  EXPECT_EQ(resampler->pending(), 960U);
  (void)resampler->resample(block);  // 1440 received: one chunk converted
  EXPECT_EQ(resampler->pending(), 416U);

  auto fresh = WakeWordResampler::create(48000);
  (void)fresh->resample(std::vector<float>(3000, 0.1F));
  EXPECT_EQ(fresh->pending(), 952U);
}

TEST(Resampler, OutputApproachesTheRatioOverManyChunks) {
  for (std::uint64_t rate : {44100, 48000, 22050, 8000, 96000}) {
    auto resampler = WakeWordResampler::create(rate);
    ASSERT_TRUE(resampler.has_value()) << rate;
    const std::size_t received = rate * 10;
    const auto out = feed(*resampler, tones(received, static_cast<double>(rate), {{440, 0.3}}), 441);
    const double expected = static_cast<double>(received - resampler->pending()) * 16000.0 / static_cast<double>(rate);
    // Short only by the converter's own delay, which it holds back: under 1% of ten seconds.
    EXPECT_NEAR(static_cast<double>(out.size()), expected, expected * 0.01) << rate;
  }
}

TEST(Resampler, ARateOfZeroFailsAtConstruction) {
  auto resampler = WakeWordResampler::create(0);
  ASSERT_FALSE(resampler.has_value());
  EXPECT_FALSE(resampler.error().empty());
}

// After the converter's start, the output is the same tones sampled at 16 kHz.
TEST(Resampler, ConvertedTonesMatchTheTonesAt16Kilohertz) {
  const std::vector<std::pair<double, double>> parts{{220, 0.3}, {1000, 0.2}, {3300, 0.1}, {6500, 0.05}};
  for (std::uint64_t rate : {44100, 48000}) {
    auto resampler = WakeWordResampler::create(rate);
    ASSERT_TRUE(resampler.has_value());
    const auto out = feed(*resampler, tones(rate * 3, static_cast<double>(rate), parts), 480);
    const auto exact = tones(out.size(), 16000.0, parts);
    // The converter's output is aligned with its input: no delay to remove. Its first milliseconds
    // are the filter's start-up and are left out.
    double worst = 0;
    for (std::size_t n = 1600; n < out.size(); ++n)
      worst = std::max(worst, static_cast<double>(std::fabs(out[n] - exact[n])));
    EXPECT_LT(worst, 2e-3) << rate;
  }
}

TEST(Resampler, AgreesWithSox) {
  const fs::path dir = make_temp_dir("resample");
  ASSERT_FALSE(dir.empty());
  const auto input = tones(48000 * 2, 48000.0, {{300, 0.2}, {2500, 0.1}}, 0.02, 5);
  write_f32(dir / "in.f32", input);
  ASSERT_TRUE(run("sox -q -t f32 -r 48000 -c 1 " + quoted(dir / "in.f32") + " -t f32 -r 16000 -c 1 " +
                  quoted(dir / "out.f32") + " rate -h"));
  const auto reference = read_f32(dir / "out.f32");
  auto resampler = WakeWordResampler::create(48000);
  ASSERT_TRUE(resampler.has_value());
  const auto out = feed(*resampler, input, 1024);
  ASSERT_GT(out.size(), 16000U);
  double worst = 0;
  for (std::size_t n = 1600; n < std::min(out.size(), reference.size()) - 1600; ++n) {
    worst = std::max(worst, static_cast<double>(std::fabs(out[n] - reference[n])));
  }
  EXPECT_LT(worst, 2e-3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nivora::wake_word
