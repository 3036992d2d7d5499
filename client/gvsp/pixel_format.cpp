/*
 * Looks up pixel format codes in a short table of unpacked monochrome formats, and reads the pixel
 * size out of the code itself for the others.
 */
#include "client/gvsp/pixel_format.h"

#include <array>

namespace kestrel::gvsp {
namespace {

constexpr std::array KnownFormats{
    PixelFormatInfo{PixelFormatMono8, "Mono8", 8, 8, true},
    PixelFormatInfo{PixelFormatMono10, "Mono10", 16, 10, true},
    PixelFormatInfo{PixelFormatMono12, "Mono12", 16, 12, true},
    PixelFormatInfo{PixelFormatMono14, "Mono14", 16, 14, true},
    PixelFormatInfo{PixelFormatMono16, "Mono16", 16, 16, true},
};

}  // namespace

std::optional<PixelFormatInfo> DescribePixelFormat(std::uint32_t Code) {
    for (const PixelFormatInfo& Info : KnownFormats) {
        if (Info.Code == Code) return Info;
    }
    return std::nullopt;
}

unsigned BitsPerPixel(std::uint32_t Code) {
    if (auto Info = DescribePixelFormat(Code)) return Info->BitsPerPixel;
    // For 0x010c0006, which is not in the table, this gives 0x0c, or 12 bits.
    return (Code >> 16) & 0xff;
}

}  // namespace kestrel::gvsp
