// The archive readers (ZIP through libzip, 7z through libarchive) unpacking arbitrary bytes into a
// fresh folder, with limits small enough for the fuzzer's budget. The folder is emptied after each.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/files/file_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace files = nivora::tools::files;
  const auto bytes = nivora::fuzz::as_text(data, size);
  const bool seven_zip = bytes.starts_with("7z\xBC\xAF");
  const auto archive = nivora::fuzz::input_file(data, size, seven_zip ? "input.7z" : "input.zip");
  const auto destination = nivora::fuzz::scratch_folder() / "out";
  files::ExtractOptions options;
  options.max_entries = 2000;
  options.max_unpacked_bytes = 64ULL << 20;
  (void)files::extract_archive({{"path", archive.string()}, {"destination", destination.string()}}, options);
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);
  return 0;
}
