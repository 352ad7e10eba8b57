// The image decoders (format sniffing, PNG, JPEG, WebP, GIF and the rest) and the EXIF orientation
// reader, within a memory limit small enough for the fuzzer's budget.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/vision/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vision = nivora::tools::vision;
  const auto bytes = nivora::fuzz::as_text(data, size);
  (void)vision::sniff_format(bytes);
  (void)vision::decode_image(bytes, 64ULL << 20);
  (void)vision::exif_orientation(bytes);
  return 0;
}
