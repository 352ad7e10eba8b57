// The metadata file: the runtime ranges, the comparison with the build's feature constants, the
// reader's errors with their positions, and the reply of the metadata command.
#include <gtest/gtest.h>

#include "src/wake_word/metadata.hpp"
#include "tests/wake_word/wake_fixture.hpp"

namespace nivora::wake_word {
namespace {

using Json = nlohmann::ordered_json;

// A valid document that the tests copy and alter. The ordered JSON type keeps keys as written, so
// dumped text has a predictable order.
Json good() {
  return Json::parse(R"({
    "features": {"sample_rate": 16000, "window_samples": 24000, "n_fft": 512, "win_length": 512,
                 "hop_length": 160, "n_mels": 40, "f_min": 80.0, "f_max": 7600.0, "center": false,
                 "mel_scale": "slaney", "mel_norm": "slaney", "log_floor": 1e-10},
    "runtime": {"stride_ms": 100, "votes_required": 2, "vote_window": 3, "cooldown_ms": 2000,
                "default_threshold": 0.85}
  })");
}

// The document is turned back into text so that the real reader handles it. The name "m.json" is
// what the expected errors begin with.
std::expected<WakeWordMetadata, std::string> parse(const Json& doc) {
  return parse_wake_word_metadata(doc.dump(2), "m.json");
}

// Comparing the dumped text also fixes the order of the keys and their camelCase spelling, which
// differs from the file's snake_case.
TEST(Metadata, ValidFileGivesTheRuntimeReply) {
  auto m = parse(good());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(runtime_reply(m->runtime).dump(),
            R"({"strideMs":100,"votesRequired":2,"voteWindow":3,"cooldownMs":2000,"defaultThreshold":0.85})");
}

// Each case replaces or adds one value in a valid document. Limits are tried on both sides where
// they matter, for example stride_ms with 9, 10, 1000 and 1001.
TEST(Metadata, RangesAndMismatches) {
  struct Case {
    const char* pointer;
    Json value;
    std::string error;  // empty: accepted
  };
  // The upper bound of votes_required is the document's own vote_window, here 3, so 3 passes and 0
  // is reported against 1..=3. The threshold's bounds are exclusive, and 1e300 is reported as inf
  // although a double can hold it. Whole numbers are accepted for fractional fields: f_min 80
  // equals 80.0, and f_max 8000 is printed as 8000.0. Names such as mel_scale are compared with
  // case, and an unknown key is ignored.
  const Case cases[] = {
      {"/runtime/vote_window", 0, "m.json: vote_window 0 вне диапазона 1..=16"},
      {"/runtime/vote_window", 17, "m.json: vote_window 17 вне диапазона 1..=16"},
      {"/runtime/votes_required", 3, ""},
      {"/runtime/votes_required", 0, "m.json: votes_required 0 вне диапазона 1..=3"},
      {"/runtime/stride_ms", 10, ""},
      {"/runtime/stride_ms", 1000, ""},
      {"/runtime/stride_ms", 9, "m.json: stride_ms 9 вне диапазона 10..=1000"},
      {"/runtime/stride_ms", 1001, "m.json: stride_ms 1001 вне диапазона 10..=1000"},
      {"/runtime/cooldown_ms", 60000, ""},
      {"/runtime/cooldown_ms", 0, ""},
      {"/runtime/cooldown_ms", 60001, "m.json: cooldown_ms 60001 больше 60000"},
      {"/runtime/default_threshold", 0, "m.json: default_threshold 0 вне диапазона (0, 1)"},
      {"/runtime/default_threshold", 1, "m.json: default_threshold 1 вне диапазона (0, 1)"},
      {"/runtime/default_threshold", -1.5, "m.json: default_threshold -1.5 вне диапазона (0, 1)"},
      {"/runtime/default_threshold", 1e300, "m.json: default_threshold inf вне диапазона (0, 1)"},
      {"/runtime/default_threshold", 0.5, ""},
      {"/features/f_min", 80, ""},
      {"/features/log_floor", 0.0000000001, ""},
      {"/features/log_floor", 1e-9, "m.json: log_floor: в metadata 1e-9, в сборке 1e-10"},
      {"/features/mel_scale", "Slaney", "m.json: mel_scale: в metadata \"Slaney\", в сборке \"slaney\""},
      {"/features/f_max", 8000, "m.json: f_max: в metadata 8000.0, в сборке 7600.0"},
      {"/features/center", true, "m.json: center: в metadata true, в сборке false"},
      {"/features/n_mels", 64, "m.json: n_mels: в metadata 64, в сборке 40"},
      {"/features/extra", 1, ""},
  };
  for (const auto& c : cases) {
    Json doc = good();
    // Indexing by a pointer creates a missing last key, which is how the "extra" case adds its
    // field.
    doc[Json::json_pointer(c.pointer)] = c.value;
    auto m = parse(doc);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.pointer << " " << c.value.dump() << ": " << m.error();
    } else {
      ASSERT_FALSE(m.has_value()) << c.pointer;
      EXPECT_EQ(m.error(), c.error) << c.pointer;
    }
  }
}

// The range of votes_required is 1..=vote_window, which means nothing once vote_window is itself
// invalid. So 99 draws no second error.
TEST(Metadata, VoteWindowOutOfRangeHidesTheVotesRequiredCheck) {
  Json doc = good();
  doc["runtime"]["vote_window"] = 0;
  doc["runtime"]["votes_required"] = 99;
  EXPECT_EQ(parse(doc).error(), "m.json: vote_window 0 вне диапазона 1..=16");
}

// Problems follow the order of the checks, not of the edits or the file: the threshold is changed
// last but reported first, and runtime problems precede the feature mismatch although "features"
// comes first in the document. The file name appears once, and "; " joins the parts.
TEST(Metadata, EveryProblemIsReportedInOrder) {
  Json doc = good();
  doc["runtime"]["stride_ms"] = 5;
  doc["features"]["mel_scale"] = "htk";
  doc["runtime"]["default_threshold"] = 2;
  EXPECT_EQ(parse(doc).error(),
            "m.json: default_threshold 2 вне диапазона (0, 1); stride_ms 5 вне диапазона 10..=1000; "
            "mel_scale: в metadata \"htk\", в сборке \"slaney\"");
}

TEST(Metadata, ReaderErrorsNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::string starts;
  };
  Json without = good();
  without.erase("runtime");
  const std::string float_text = good().dump();
  // Reading stops at the first problem: the floating point sample rate is reported ahead of the
  // other missing features, and the repeated "runtime" ahead of the fields its empty objects lack.
  // A byte order mark is refused at column 1. Most prefixes end before the column number, which
  // depends on the text's length.
  const Case cases[] = {
      {without.dump(), "m.json: некорректный JSON — missing field `runtime` at line 1 column"},
      {std::string(R"({"features":{"sample_rate":16000.0}})"),
       "m.json: некорректный JSON — invalid type: floating point `16000.0`, expected u64 at line 1 column"},
      {std::string(R"({"runtime":{}, "runtime":{}})"),
       "m.json: некорректный JSON — duplicate field `runtime` at line 1 column"},
      {std::string("\xEF\xBB\xBF") + float_text, "m.json: некорректный JSON — expected value at line 1 column 1"},
      {float_text + " x", "m.json: некорректный JSON — "},
      {"[]", "m.json: некорректный JSON — invalid type: sequence, expected struct WakeWordMetadata at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto m = parse_wake_word_metadata(c.text, "m.json");
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_TRUE(m.error().starts_with(c.starts)) << m.error();
  }
  // Trailing white space is fine.
  EXPECT_TRUE(parse_wake_word_metadata(float_text + " \r\n\t", "m.json").has_value());
}

TEST(Metadata, UnreadableFileNamesThePath) {
  auto m = load_wake_word_metadata("/nonexistent/nivora-kws-v1.metadata.json");
  ASSERT_FALSE(m.has_value());
  // What follows the colon is the reason for the failure; its wording is left unchecked.
  EXPECT_TRUE(m.error().starts_with("не удалось прочитать /nonexistent/nivora-kws-v1.metadata.json: ")) << m.error();
}

}  // namespace
}  // namespace nivora::wake_word
