// Feeds every file below the given folders to one fuzz target's entry function: the seeds and the
// crashes `make fuzz` kept, so that a fault found once stays found. A missing folder holds nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Runs one fuzz entry function, picked by name on the command line, over saved input files in a
// fixed order. The list in fuzz_targets.inc is expanded twice, into declarations here and into the
// name table below, so the two cannot drift apart. No result is checked: a fault shows itself by
// ending the process, and the last name printed tells which input did it.
#define NIVORA_FUZZ_TARGET(name) extern "C" int nivora_fuzz_entry_##name(const std::uint8_t*, std::size_t);
#include "fuzz_targets.inc"
#undef NIVORA_FUZZ_TARGET

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);
struct Target {
  std::string_view name;
  Entry entry;
};

const Target kTargets[] = {
#define NIVORA_FUZZ_TARGET(name) {#name, &nivora_fuzz_entry_##name},
#include "fuzz_targets.inc"
#undef NIVORA_FUZZ_TARGET
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nivora_fuzz_replay <target> <folder>...\n");
    return 2;
  }
  const auto target =
      std::find_if(std::begin(kTargets), std::end(kTargets), [&](const Target& t) { return t.name == argv[1]; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code error;
    // With the error_code overload a missing folder gives false instead of throwing.
    if (!std::filesystem::is_directory(argv[i], error)) continue;
    for (const auto& item : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (item.is_regular_file() && item.path().filename().string()[0] != '.') inputs.push_back(item.path());
    }
  }
  // Directory iteration has no fixed order; sorting makes runs comparable.
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", path.filename().c_str());
    // Flushed before the entry runs, since a crash would lose the buffered name.
    std::fflush(stdout);
    target->entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
