// GigE Vision pixel formats (GenICam pixel format naming convention codes):
// the names and sizes of the formats this library knows, and the size of any
// format as its code states it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrel::gvsp {

inline constexpr std::uint32_t PixelFormatMono8 = 0x01080001;
inline constexpr std::uint32_t PixelFormatMono10 = 0x01100003;
inline constexpr std::uint32_t PixelFormatMono12 = 0x01100005;
inline constexpr std::uint32_t PixelFormatMono14 = 0x01100025;
inline constexpr std::uint32_t PixelFormatMono16 = 0x01100007;

struct PixelFormatInfo {
    std::uint32_t Code;
    std::string_view Name;
    unsigned BitsPerPixel;     // bits one pixel occupies in the image data
    unsigned SignificantBits;  // bits that carry the value, in the low bits of the pixel
    bool Monochrome;
};

// The formats this library interprets: unpacked monochrome, one pixel per 8-
// or 16-bit little-endian word. nullopt for any other code.
std::optional<PixelFormatInfo> DescribePixelFormat(std::uint32_t Code);

// Bits per pixel of a known format (8 for Mono8, 16 for Mono10..Mono16);
// otherwise the pixel size field of the code (bits 16 to 23), which every
// GigE Vision pixel format carries; 0 when that field is zero.
unsigned BitsPerPixel(std::uint32_t Code);

}  // namespace kestrel::gvsp
