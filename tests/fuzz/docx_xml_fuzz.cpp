// The XML reader of the Word package, every event with its attributes.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/docx/xml_reader.hpp"

// Tallies non-empty attribute values and text lengths over one input's events.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace docx = nivora::tools::docx;
  std::size_t seen = 0;
  (void)docx::read_xml(nivora::fuzz::as_text(data, size), [&](const docx::XmlEvent& event) {
    if (event.attributes != nullptr) {
      // Names and values alternate up to a null name, hence the step of two; a value "x" adds 1,
      // "" adds 0.
      for (const char** attribute = event.attributes; *attribute != nullptr; attribute += 2) seen += *attribute[1] != 0;
      (void)docx::attribute_value(event, "w:val");
    }
    seen += event.text.size();
    return true;
  });
  // Using the tally here keeps the attribute reads from being optimised away.
  return seen == static_cast<std::size_t>(-1);
}
