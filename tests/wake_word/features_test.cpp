// Log-mel features against numpy's, computed by an independent script in the same test; the tables'
// documented shape; and the window length check.
#include <gtest/gtest.h>

#include <cmath>

#include "src/wake_word/features.hpp"
#include "tests/wake_word/wake_fixture.hpp"

namespace nivora::wake_word {
namespace {

using namespace testing;

TEST(LogMel, MatchesNumpyOnSpeechLikeSignalsSilenceAndClipping) {
  const fs::path dir = make_temp_dir("logmel");
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  std::vector<Case> cases = {
      {"tones", tones(kWindowSamples, 16000, {{150, 0.3}, {440, 0.2}, {1200, 0.1}, {3100, 0.05}, {7000, 0.02}})},
      {"noise", tones(kWindowSamples, 16000, {}, 0.1, 11)},
      {"quiet", tones(kWindowSamples, 16000, {{600, 1e-4}}, 1e-5, 3)},
      {"clipped", tones(kWindowSamples, 16000, {{300, 3.0}}, 0.0)},
      {"silence", std::vector<float>(kWindowSamples, 0.0F)},
  };
  for (auto& c : cases) {
    if (std::string(c.name) == "clipped") {
      for (float& s : c.samples) s = std::clamp(s, -1.0F, 1.0F);
    }
  }
  std::vector<float> all;
  for (const auto& c : cases) all.insert(all.end(), c.samples.begin(), c.samples.end());
  write_f32(dir / "in.f32", all);
  ASSERT_TRUE(
      run(quoted(helper("logmel_reference.py")) + " " + quoted(dir / "in.f32") + " " + quoted(dir / "out.f32")));
  const std::vector<float> reference = read_f32(dir / "out.f32");
  ASSERT_EQ(reference.size(), cases.size() * kFeatureCount);

  auto extractor = feature_tables();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ours = extractor->features(cases[i].samples);
    ASSERT_TRUE(ours.has_value()) << cases[i].name;
    double worst = 0;
    for (std::size_t j = 0; j < kFeatureCount; ++j) {
      const float expected = reference[i * kFeatureCount + j];
      // 32-bit arithmetic against numpy's 64-bit: the FFT's rounding is a few units of the 7th digit
      // of the frame's energy, so bands within 1e-8 of silence (log below -18) differ by a few 1e-3.
      const double tolerance = expected > -18.0F ? 2e-3 : 2e-2;
      worst = std::max(worst, static_cast<double>(std::fabs((*ours)[j] - expected)));
      ASSERT_NEAR((*ours)[j], expected, tolerance)
          << cases[i].name << " band " << j / kFrames << " frame " << j % kFrames;
    }
    RecordProperty(std::string("worst_") + cases[i].name, std::to_string(worst));
  }
  fs::remove_all(dir);
}

TEST(LogMel, SilenceIsTheFloorEverywhere) {
  auto extractor = feature_tables();
  auto out = extractor->features(std::vector<float>(kWindowSamples, 0.0F));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 5880U);
  for (float v : *out) EXPECT_NEAR(v, -23.02585F, 1e-4);
}

TEST(LogMel, RefusesAWindowOfAnotherLengthAndStaysUsable) {
  auto extractor = feature_tables();
  for (std::size_t n : {23999, 24001, 0}) {
    auto out = extractor->features(std::vector<float>(n, 0.1F));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "log-mel expects 24000 samples, got " + std::to_string(n));
  }
  EXPECT_TRUE(extractor->features(std::vector<float>(kWindowSamples, 0.1F)).has_value());
}

TEST(LogMel, TablesHaveTheDocumentedShape) {
  auto extractor = feature_tables();
  EXPECT_EQ(extractor->window()[0], 0.0F);
  EXPECT_EQ(extractor->window()[256], 1.0F);
  const auto& filters = extractor->filters();
  for (std::size_t k = 0; k < kBins; ++k) {
    bool weighted = false;
    for (const auto& filter : filters) weighted = weighted || filter[k] != 0.0F;
    // Bins 0..2 (up to 62.5 Hz) and 244..256 (7625 Hz and above) lie outside every filter.
    EXPECT_EQ(weighted, k >= 3 && k <= 243) << "bin " << k;
  }
  // The first filter peaks near 150.4 Hz (bins 4 and 5 straddle it) and ends before 220.8 Hz.
  EXPECT_GT(filters[0][5], 0.0F);
  EXPECT_EQ(filters[0][8], 0.0F);
}

TEST(LogMel, OutputIsBandMajor) {
  // Energy only in the last frames' span: a late burst shows in the late frames of every band it
  // reaches, never in frame 0.
  std::vector<float> samples(kWindowSamples, 0.0F);
  auto burst = tones(512, 16000, {{1000, 0.5}});
  std::copy(burst.begin(), burst.end(), samples.begin() + 23360);  // the last frame's span
  auto extractor = feature_tables();
  auto out = extractor->features(samples);
  ASSERT_TRUE(out.has_value());
  const std::size_t band_of_1000hz = 12;  // centred near 995 Hz
  EXPECT_GT((*out)[band_of_1000hz * kFrames + 146], -5.0F);
  EXPECT_NEAR((*out)[band_of_1000hz * kFrames + 0], -23.02585F, 1e-4);
}

}  // namespace
}  // namespace nivora::wake_word
