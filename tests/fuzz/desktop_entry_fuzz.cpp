// The desktop-entry reader on arbitrary files, and the program of its Exec line.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.hpp"
#include "tools/system/desktop_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace system = nivora::tools::system;
  const auto path = nivora::fuzz::input_file(data, size, "app.desktop");
  if (auto entry = system::read_desktop_entry(path)) (void)system::command_program(entry->exec);
  (void)system::command_program(nivora::fuzz::as_text(data, size));
  return 0;
}
