// The delimited-text reader: decoding the bytes (each encoding it guesses or is told), guessing the
// delimiter and splitting the rows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/sheets/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sheets = nivora::tools::sheets;
  const auto bytes = nivora::fuzz::as_text(data, size);
  for (const std::optional<std::string>& encoding :
       {std::optional<std::string>{}, std::optional<std::string>{"windows-1251"},
        std::optional<std::string>{"utf-16"}}) {
    auto decoded = sheets::decode_csv_bytes(bytes, encoding);
    if (!decoded) continue;
    const auto delimiter = sheets::detect_delimiter(decoded->first);
    (void)sheets::parse_csv_text(decoded->first, delimiter);
  }
  (void)sheets::parse_delimiter_arg(bytes.substr(0, 8));
  return 0;
}
