// The streaming XML reader of the spreadsheet parts, read to its end with every attribute resolved.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/sheets/xml_reader.hpp"

// Steps through the reader's events until an error, Done or a million events, asking for names and
// attributes at each start tag, then unescapes the same raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sheets = nivora::tools::sheets;
  sheets::XmlReader reader(nivora::fuzz::as_text(data, size));
  for (int events = 0; events < 1'000'000; ++events) {
    auto event = reader.next();
    if (!event || *event == sheets::XmlReader::Event::Done) break;
    if (*event == sheets::XmlReader::Event::Start) {
      (void)reader.local_name();
      for (const auto& [name, value] : reader.raw_attrs()) (void)reader.attr(name);
      (void)reader.attr_local("id");
      // Elements that start at depth 3 are skipped whole, so one input mixes stepping with
      // skipping.
      if (reader.depth() == 3 && !reader.skip_element()) break;
    }
  }
  std::string unescaped;
  (void)sheets::append_unescaped(unescaped, nivora::fuzz::as_text(data, size));
  return 0;
}
