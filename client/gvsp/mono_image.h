// A view of a monochrome image as it stands in a block's data: lines of
// 8-bit pixels, or of 16-bit little-endian pixels (the byte order GigE Vision
// cameras send), one after the other at a fixed stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/gvsp/reassembler.h"

namespace kestrel::gvsp {

struct MonoImageView {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    unsigned BitsPerPixel = 8;     // 8 or 16
    unsigned SignificantBits = 8;  // 10, 12 or 14 for Mono10, Mono12, Mono14 in 16-bit pixels
    std::size_t Stride = 0;        // bytes from the start of one line to the next
    std::span<const std::uint8_t> Pixels;

    // Whether the sizes agree with each other and Pixels holds every line.
    bool IsValid() const;
    // Pixel (X, Y) as a number, either depth.
    std::uint32_t At(std::uint32_t X, std::uint32_t Y) const;
};

// The image of a block whose leader announces a known monochrome format
// (see DescribePixelFormat); nullopt for any other block, or when the data is
// too short for the image. When the trailer reports fewer lines than the
// leader (a camera may end an image early), the view has the lines sent.
std::optional<MonoImageView> MonoImageOf(const Block& Source);

}  // namespace kestrel::gvsp
