// The settings record and file: lenient reading, the exact file form, the threshold check, and the
// service's answers before it has a running state.
#include <gtest/gtest.h>

#include "src/wake_word/service.hpp"
#include "src/wake_word/worker.hpp"
#include "tests/wake_word/wake_fixture.hpp"

namespace nivora::wake_word {
namespace {

using namespace testing;
using Json = nlohmann::json;

// The file tests write raw text into a fresh temporary folder, load it and compare the dumped
// settings as text, so key order, nulls and number form all count. The argument tests give parsed
// JSON to the strict reader, which refuses input that the file loader answers with defaults. The
// service test joins both sides: it applies settings through a hook that names the file and loads
// them back. The last test checks the numeric helpers behind the threshold and the audio level.
TEST(WakeWordSettingsFile, ReadsLenientlyAndFallsBackToDefaults) {
  const fs::path dir = make_temp_dir("settings");
  const fs::path file = dir / "wake-word.json";
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string expected;
  };
  const std::string defaults =
      R"({"enabled":false,"deviceId":null,"sensitivity":50,"logInferences":false,"thresholdOverride":null})";
  // One bad part discards the whole file: a repeated key, 256 for sensitivity or text after the
  // closing brace gives plain defaults, not a partial record. Unknown keys and trailing spaces do
  // no harm. An array is read by position, so three items fill enabled, deviceId and sensitivity,
  // and the rest keep their defaults.
  const Case cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"{", defaults},
      {R"({"enabled": true})",
       R"({"enabled":true,"deviceId":null,"sensitivity":50,"logInferences":false,"thresholdOverride":null})"},
      {R"({"enabled": true, "other": [1, 2]})",
       R"({"enabled":true,"deviceId":null,"sensitivity":50,"logInferences":false,"thresholdOverride":null})"},
      {R"({"enabled": true, "enabled": true})", defaults},
      {R"([true, "pulse:mic", 70])",
       R"({"enabled":true,"deviceId":"pulse:mic","sensitivity":70,"logInferences":false,"thresholdOverride":null})"},
      {R"({"sensitivity": 256})", defaults},
      {R"({"thresholdOverride": 0.85} )",
       R"({"enabled":false,"deviceId":null,"sensitivity":50,"logInferences":false,"thresholdOverride":0.85})"},
      {R"({"enabled": true} x)", defaults},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that a case without text really meets a missing
    // file.
    fs::remove(file);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load below.
    if (c.text) std::ofstream(file) << *c.text;
    EXPECT_EQ(nlohmann::ordered_json(settings_json(load_wake_word_settings_file(file))).dump(), c.expected)
        << c.text.value_or("(no file)");
  }
  fs::remove_all(dir);
}

TEST(WakeWordSettingsFile, WrittenPrettyWithShortestNumbersThroughATemporaryFile) {
  const fs::path dir = make_temp_dir("settings");
  // The nested folder does not exist yet, so saving has to create it.
  const fs::path file = dir / "nested" / "wake-word.json";
  WakeWordSettings s;
  s.enabled = true;
  s.device_id = "pulse:mic";
  s.sensitivity = 70;
  // 0.85F widened to double would print as 0.8500000238418579; the expected text asks for the
  // shortest form that still reads back as the same float.
  s.threshold_override = 0.85F;
  ASSERT_TRUE(save_wake_word_settings(file, s).has_value());
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Two-space indent and no newline after the last brace are part of the expected form.
  EXPECT_EQ(
      text,
      "{\n  \"enabled\": true,\n  \"deviceId\": \"pulse:mic\",\n  \"sensitivity\": 70,\n  \"logInferences\": false,\n"
      "  \"thresholdOverride\": 0.85\n}");
  EXPECT_FALSE(fs::exists(dir / "nested" / "wake-word.json.tmp"));
  EXPECT_EQ(load_wake_word_settings_file(file), s);
  fs::remove_all(dir);
}

TEST(WakeWordSettingsArgument, TypesAndRanges) {
  EXPECT_EQ(read_wake_word_settings(Json::parse(R"({"sensitivity": 255})"))->sensitivity, 255);
  // The top of the range is 255, as for an unsigned byte, and nothing is converted: 256, -1, the
  // string "true" and a numeric deviceId are errors here.
  EXPECT_FALSE(read_wake_word_settings(Json::parse(R"({"sensitivity": 256})")).has_value());
  EXPECT_FALSE(read_wake_word_settings(Json::parse(R"({"sensitivity": -1})")).has_value());
  EXPECT_FALSE(read_wake_word_settings(Json::parse(R"({"enabled": "true"})")).has_value());
  EXPECT_FALSE(read_wake_word_settings(Json::parse(R"({"deviceId": 5})")).has_value());
}

TEST(WakeWordSettingsArgument, ThresholdOverrideRange) {
  struct Case {
    float value;
    std::optional<std::string> problem;
  };
  // Both ends of the range are accepted. NaN needs its own case because every ordered comparison
  // with it is false, so a plain "below or above" check would let it through. The number is
  // printed in short form, 1.0F as "1".
  const Case cases[] = {
      {0.5F, std::nullopt},
      {0.9999F, std::nullopt},
      {0.4999F, "Порог 0.4999 вне диапазона 0.5–0.9999"},
      {1.0F, "Порог 1 вне диапазона 0.5–0.9999"},
      {std::nanf(""), "Порог NaN вне диапазона 0.5–0.9999"},
      {-INFINITY, "Порог -inf вне диапазона 0.5–0.9999"},
  };
  for (const auto& c : cases) {
    WakeWordSettings s;
    s.threshold_override = c.value;
    EXPECT_EQ(threshold_problem(s), c.problem) << c.value;
  }
}

TEST(WakeWordServiceWithoutRuntime, SavesAndAnswersDisabled) {
  const fs::path dir = make_temp_dir("service");
  ServiceHooks hooks;
  // Captures the folder by value, so the hook does not depend on the local variable.
  hooks.settings_path = [dir]() -> std::expected<fs::path, std::string> { return dir / "wake-word.json"; };
  WakeWordService service(hooks);
  WakeWordSettings s;
  s.enabled = true;
  // 150 fits the type but lies above the scale; it comes back from the load as 100.
  s.sensitivity = 150;
  auto status = service.apply_settings(s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dump(),
            R"({"state":"disabled","message":null,"deviceId":null,"deviceName":null,"lastScore":null})");
  EXPECT_TRUE(service.load_settings().enabled);
  EXPECT_EQ(service.load_settings().sensitivity, 100);
  // The rest of the record is still valid, so the refusal comes from the override alone and must
  // leave the saved file as it was.
  s.threshold_override = 1.0F;
  EXPECT_EQ(service.apply_settings(s).error(), "Порог 1 вне диапазона 0.5–0.9999");
  EXPECT_FALSE(service.load_settings().threshold_override.has_value());  // nothing changed
  service.set_diagnostics(true);                                         // no effect, no failure
  fs::remove_all(dir);
}

TEST(WakeWordWorkerPieces, ThresholdRmsAndMixdown) {
  // The expected values fit a shift on the logit scale: sigmoid(logit(base) - (sensitivity - 50) /
  // 25). For 0.85 and 75 that is 1.7346 - 1 = 0.7346, which gives 0.6758. Sensitivity 50 returns
  // the base itself, and a higher sensitivity lowers the threshold.
  EXPECT_NEAR(derived_threshold(0.5F, 100), 0.1192F, 1e-4);
  EXPECT_NEAR(derived_threshold(0.5F, 0), 0.8808F, 1e-4);
  EXPECT_NEAR(derived_threshold(0.85F, 50), 0.85F, 1e-6);
  EXPECT_NEAR(derived_threshold(0.85F, 75), 0.6758F, 1e-4);
  EXPECT_NEAR(derived_threshold(0.85F, 100), 0.434F, 1e-3);
  // Silence would be minus infinity in decibels, so the level has a floor of -120; NaN samples
  // land on the same floor.
  EXPECT_EQ(rms_dbfs(std::vector<float>(24000, 0.0F)), -120.0F);
  EXPECT_NEAR(rms_dbfs(std::vector<float>(24000, 1.0F)), 0.0F, 1e-6);
  EXPECT_NEAR(rms_dbfs(std::vector<float>(24000, 0.5F)), -6.02F, 0.01);
  EXPECT_EQ(rms_dbfs(std::vector<float>(24000, std::nanf(""))), -120.0F);
  // Five samples in two channels make two full frames: (0.5 + 0.1) / 2 = 0.3 and (-1 + 1) / 2 = 0.
  // The odd fifth sample is dropped.
  const float stereo[] = {0.5F, 0.1F, -1.0F, 1.0F, 0.7F};
  EXPECT_EQ(mix_to_mono(stereo, 5, 2), (std::vector<float>{0.3F, 0.0F}));
}

}  // namespace
}  // namespace nivora::wake_word
