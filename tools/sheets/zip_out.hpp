// Writing workbook packages: the one ZIP writer (tools/zip_writer.hpp) in the form Office packages take,
// and the copy of an entry of the source package with its compressed bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "tools/zip_writer.hpp"

struct zip;

namespace nivora::tools::sheets {

using Pieces = ZipPieces;

// A package built in memory: no Unix origin, large parts deflated for speed, what deflating does not
// shrink stored, entries of 1980-01-01.
[[nodiscard]] inline ZipWriter package_writer() {
  return ZipWriter(ZipFormat{.stamp = {}, .unix_files = false, .large_part_level = 1, .store_when_not_smaller = true});
}

// An entry of an open source archive copied with its compressed bytes, CRC and method unchanged; fails
// (and writes nothing) for what cannot be copied so (encrypted, another method, sizes unknown).
[[nodiscard]] std::expected<void, base::Failure> copy_raw(ZipWriter& out, zip* source, std::uint64_t index,
                                                          std::string_view name);

}  // namespace nivora::tools::sheets
