// The strict JSON reader and the settings and model metadata read through it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/wake_word/metadata.hpp"
#include "src/wake_word/settings.hpp"
#include "src/wake_word/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

// Parses the input as strict JSON, reads settings from its root and, if they are accepted,
// serializes and checks them; the metadata parser gets the same text whether or not those steps
// succeeded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wake = nivora::wake_word;
  const std::string text(nivora::fuzz::as_text(data, size));
  if (auto document = wake::StrictDocument::parse(text)) {
    (void)document->where("/runtime");
    if (auto settings = wake::read_wake_word_settings(document->root())) {
      (void)wake::serialize_wake_word_settings(*settings);
      (void)wake::threshold_problem(*settings);
    }
  }
  (void)wake::parse_wake_word_metadata(text, "metadata.json");
  return 0;
}
