// Writing a ZIP package in memory: new entries deflated, unchanged entries copied from the source as stored.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace nivora::tools::sheets {

// A part's bytes as consecutive pieces, each a view into text that outlives the writing.
using Pieces = std::vector<std::string_view>;

class ZipOut {
 public:
  // A new entry; parts above a few megabytes are deflated at a faster level, large ones in slices on several
  // threads (one deflate stream, each slice ending on a byte boundary and primed with the text before it).
  [[nodiscard]] std::expected<void, std::string> add(std::string_view name, std::string_view data);
  [[nodiscard]] std::expected<void, std::string> add(std::string_view name, const Pieces& data);
  // An entry of an open source archive copied with its compressed bytes, CRC and method unchanged.
  [[nodiscard]] std::expected<void, std::string> copy_raw(zip* source, std::uint64_t index, std::string_view name);
  // The whole archive: entries in the order added, then the central directory.
  [[nodiscard]] std::string finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t method = 8;
    std::uint16_t time = 0, date = 0x21;  // 1980-01-01
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
  };
  void local_header(const Entry& e);

  std::string out_;
  std::vector<Entry> entries_;
};

}  // namespace nivora::tools::sheets
