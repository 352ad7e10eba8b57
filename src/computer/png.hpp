// A PNG writer for screenshots: 8-bit RGBA, one IDAT stream, zlib at a fast level.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"

namespace nivora::computer {

[[nodiscard]] std::expected<std::vector<std::uint8_t>, base::Failure> encode_png(std::span<const std::uint8_t> rgba,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height);

}  // namespace nivora::computer
