// The GigE Vision Streaming Protocol on the wire: the header that starts every
// packet, and the leader and trailer that open and close a block. Multi-byte
// fields are big-endian.
//
// Standard header (8 bytes):
//   status (2) | block id (2) | EI flag (bit 7) + packet format (bits 0-3) (1) | packet id (3)
// Extended-id header (20 bytes, EI flag set):
//   status (2) | flags (2) | EI + packet format (1) | reserved (3) | block id (8) | packet id (4)
//
// A block is one leader (packet id 0), payload packets 1..N and a trailer
// (packet id N + 1). Block id 0 is never used; 16-bit ids wrap from 65535 to 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrel::gvsp {

enum class PacketFormat : std::uint8_t {
    Leader = 1,
    Trailer = 2,
    Payload = 3,
};

inline constexpr std::size_t StandardHeaderLength = 8;
inline constexpr std::size_t ExtendedHeaderLength = 20;
inline constexpr std::uint8_t ExtendedIdFlag = 0x80;
// Status codes with this bit set are errors (the packet carries no valid data).
inline constexpr std::uint16_t StatusErrorBit = 0x8000;

inline constexpr std::uint16_t PayloadTypeImage = 0x0001;
inline constexpr std::uint16_t PayloadTypeRawData = 0x0002;
// Set in the payload type when chunk data follows the payload.
inline constexpr std::uint16_t PayloadTypeChunkFlag = 0x4000;

struct PacketHeader {
    std::uint16_t Status = 0;
    std::uint64_t BlockId = 0;
    std::uint32_t PacketId = 0;
    std::uint8_t Format = 0;  // a PacketFormat value, or another format this library does not handle
    bool ExtendedId = false;
    std::size_t Length = 0;   // bytes of header before the packet's body
};

// nullopt when the bytes are too short for the header they announce.
std::optional<PacketHeader> ParsePacketHeader(std::span<const std::uint8_t> Packet);

struct ImageLayout {
    std::uint32_t PixelFormat = 0;
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint32_t OffsetX = 0;
    std::uint32_t OffsetY = 0;
    std::uint16_t PaddingX = 0;  // bytes after each line
    std::uint16_t PaddingY = 0;  // bytes after the last line

    // Bytes of image data the layout describes: Height lines of
    // Width * bits per pixel (rounded up to whole bytes) + PaddingX, then
    // PaddingY; 0 for a pixel format without a stated size.
    std::uint64_t ImageBytes() const;
};

// Leader body (after the header):
//   field info / reserved (2) | payload type (2) | timestamp (8) | payload specific...
// Image: pixel format (4) | size x (4) | size y (4) | offset x (4) | offset y (4) | padding x (2) | padding y (2)
// Raw data: payload size (8)
struct Leader {
    std::uint16_t PayloadType = 0;
    std::uint64_t Timestamp = 0;
    std::optional<ImageLayout> Image;             // image payload types
    std::optional<std::uint64_t> RawPayloadSize;  // raw data payload type

    // Bytes of payload data the leader announces; nullopt when it does not say.
    std::optional<std::uint64_t> PayloadBytes() const;
};
std::optional<Leader> ParseLeader(std::span<const std::uint8_t> Body);

// Trailer body: reserved (2) | payload type (2) | size y (4, image payload types)
struct Trailer {
    std::uint16_t PayloadType = 0;
    std::optional<std::uint32_t> SizeY;  // lines actually sent
};
std::optional<Trailer> ParseTrailer(std::span<const std::uint8_t> Body);

bool IsImagePayloadType(std::uint16_t PayloadType);

}  // namespace kestrel::gvsp
