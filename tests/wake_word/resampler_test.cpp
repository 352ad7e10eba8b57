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

// Each chunk gives its own share at once, from the first one on: the detector's stride counts samples.
TEST(Resampler, WorksInChunksOf1024InputSamplesAndEachGivesItsShare) {
  auto resampler = WakeWordResampler::create(48000);
  ASSERT_TRUE(resampler.has_value());
  const std::vector<float> block(480, 0.1F);
  EXPECT_TRUE(resampler->resample(block)->empty());
  EXPECT_TRUE(resampler->resample(block)->empty());
  EXPECT_EQ(resampler->pending(), 960U);
  EXPECT_EQ(resampler->resample(block)->size(), 341U);  // 1440 received: one chunk converted
  EXPECT_EQ(resampler->pending(), 416U);

  auto fresh = WakeWordResampler::create(48000);
  EXPECT_EQ(fresh->resample(std::vector<float>(3000, 0.1F))->size(), 682U);  // two chunks
  EXPECT_EQ(fresh->pending(), 952U);

  // At every rate, after every call, exactly floor(chunks × 1024 × 16000 / rate) samples have come out.
  for (std::uint64_t rate : {8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000}) {
    auto any = WakeWordResampler::create(rate);
    ASSERT_TRUE(any.has_value()) << rate;
    std::uint64_t received = 0;
    std::uint64_t out = 0;
    for (int call = 0; call < 400; ++call) {
      const std::size_t size = 300 + static_cast<std::size_t>(call * 37 % 1500);
      auto converted = any->resample(std::vector<float>(size, 0.1F));
      ASSERT_TRUE(converted.has_value()) << rate;
      received += size;
      out += converted->size();
      ASSERT_EQ(out, (received - any->pending()) * 16000 / rate) << rate << " call " << call;
    }
  }
}

TEST(Resampler, OutputApproachesTheRatioOverManyChunks) {
  for (std::uint64_t rate : {44100, 48000, 22050, 8000, 96000}) {
    auto resampler = WakeWordResampler::create(rate);
    ASSERT_TRUE(resampler.has_value()) << rate;
    const std::size_t received = rate * 10;
    const auto out = feed(*resampler, tones(received, static_cast<double>(rate), {{440, 0.3}}), 441);
    const double expected = static_cast<double>(received - resampler->pending()) * 16000.0 / static_cast<double>(rate);
    EXPECT_NEAR(static_cast<double>(out.size()), expected, 1.0) << rate;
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
    // The output is the input delayed by the resampler's latency, which it names; the first
    // milliseconds after it are the filter's start-up and are left out.
    ASSERT_GT(resampler->latency(), 0U);
    double worst = 0;
    for (std::size_t n = 1600; n + resampler->latency() < out.size(); ++n)
      worst = std::max(worst, static_cast<double>(std::fabs(out[n + resampler->latency()] - exact[n])));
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
  for (std::size_t n = 1600; n + resampler->latency() < std::min(out.size(), reference.size()) - 1600; ++n) {
    worst = std::max(worst, static_cast<double>(std::fabs(out[n + resampler->latency()] - reference[n])));
  }
  EXPECT_LT(worst, 2e-3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nivora::wake_word
