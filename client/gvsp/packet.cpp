/*
 * Decodes stream packets in two steps: ParsePacketHeader yields the header with its length, and
 * the caller hands the bytes after it to ParseLeader or ParseTrailer, chosen by the packet format.
 * The parsers compare sizes before they read, since the read helpers do no bounds checks, and
 * return nullopt when bytes are lacking. Field values are passed on as sent, so judging ids,
 * status and sizes is left to the caller.
 */
#include "client/gvsp/packet.h"

#include "client/gvsp/pixel_format.h"

namespace kestrel::gvsp {
namespace {

// The caller must make sure that At + Count stays within Bytes. Count may be at most 8, or the
// first bytes are shifted out of the result. The bytes 01 02 give 0x0102, or 258.
std::uint64_t ReadBigEndian(std::span<const std::uint8_t> Bytes, std::size_t At, std::size_t Count) {
    std::uint64_t Value = 0;
    for (std::size_t I = 0; I < Count; ++I) Value = (Value << 8) | Bytes[At + I];
    return Value;
}

std::uint16_t Read16(std::span<const std::uint8_t> Bytes, std::size_t At) {
    return static_cast<std::uint16_t>(ReadBigEndian(Bytes, At, 2));
}

std::uint32_t Read32(std::span<const std::uint8_t> Bytes, std::size_t At) {
    return static_cast<std::uint32_t>(ReadBigEndian(Bytes, At, 4));
}

// Least body sizes, not counting the packet header. Longer bodies are accepted and the extra bytes
// ignored.
constexpr std::size_t LeaderCommonLength = 12;
constexpr std::size_t ImageLeaderLength = 36;
constexpr std::size_t RawLeaderLength = 20;
constexpr std::size_t ImageTrailerLength = 8;
constexpr std::size_t TrailerCommonLength = 4;

}  // namespace

std::optional<PacketHeader> ParsePacketHeader(std::span<const std::uint8_t> Packet) {
    if (Packet.size() < StandardHeaderLength) return std::nullopt;
    PacketHeader Header;
    Header.Status = Read16(Packet, 0);
    // Byte 4 holds the flag in both header forms, so the 8 bytes checked above are enough to tell
    // which form follows. The extended form needs its own length check before the reads beyond
    // them.
    Header.ExtendedId = (Packet[4] & ExtendedIdFlag) != 0;
    Header.Format = Packet[4] & 0x0f;
    if (Header.ExtendedId) {
        if (Packet.size() < ExtendedHeaderLength) return std::nullopt;
        Header.BlockId = ReadBigEndian(Packet, 8, 8);
        Header.PacketId = Read32(Packet, 16);
        Header.Length = ExtendedHeaderLength;
    } else {
        Header.BlockId = Read16(Packet, 2);
        Header.PacketId = static_cast<std::uint32_t>(ReadBigEndian(Packet, 5, 3));
        Header.Length = StandardHeaderLength;
    }
    return Header;
}

std::uint64_t ImageLayout::ImageBytes() const {
    // Each line is rounded up to whole bytes on its own: 5 pixels of 12 bits are 60 bits, and (60
    // + 7) / 8 gives 8 bytes.
    std::uint64_t LineBytes = (std::uint64_t{Width} * BitsPerPixel(PixelFormat) + 7) / 8;
    // Without this, a layout with no known line size would report its padding as image data.
    if (LineBytes == 0) return 0;
    return std::uint64_t{Height} * (LineBytes + PaddingX) + PaddingY;
}

std::optional<std::uint64_t> Leader::PayloadBytes() const {
    if (Image) {
        std::uint64_t Bytes = Image->ImageBytes();
        if (Bytes != 0) return Bytes;
        return std::nullopt;
    }
    return RawPayloadSize;
}

bool IsImagePayloadType(std::uint16_t PayloadType) {
    // The chunk flag is masked out, so 0x4001 counts as an image just like 0x0001.
    return (PayloadType & ~PayloadTypeChunkFlag) == PayloadTypeImage;
}

std::optional<Leader> ParseLeader(std::span<const std::uint8_t> Body) {
    if (Body.size() < LeaderCommonLength) return std::nullopt;
    Leader Result;
    Result.PayloadType = Read16(Body, 2);
    Result.Timestamp = ReadBigEndian(Body, 4, 8);
    if (IsImagePayloadType(Result.PayloadType)) {
        if (Body.size() < ImageLeaderLength) return std::nullopt;
        ImageLayout Image;
        Image.PixelFormat = Read32(Body, 12);
        Image.Width = Read32(Body, 16);
        Image.Height = Read32(Body, 20);
        Image.OffsetX = Read32(Body, 24);
        Image.OffsetY = Read32(Body, 28);
        Image.PaddingX = Read16(Body, 32);
        Image.PaddingY = Read16(Body, 34);
        Result.Image = Image;
    } else if (Result.PayloadType == PayloadTypeRawData) {
        if (Body.size() < RawLeaderLength) return std::nullopt;
        Result.RawPayloadSize = ReadBigEndian(Body, 12, 8);
    }
    // Other payload types are not refused: both optional fields stay empty and PayloadBytes gives
    // nullopt.
    return Result;
}

std::optional<Trailer> ParseTrailer(std::span<const std::uint8_t> Body) {
    if (Body.size() < TrailerCommonLength) return std::nullopt;
    Trailer Result;
    Result.PayloadType = Read16(Body, 2);
    if (IsImagePayloadType(Result.PayloadType)) {
        if (Body.size() < ImageTrailerLength) return std::nullopt;
        Result.SizeY = Read32(Body, 4);
    }
    return Result;
}

}  // namespace kestrel::gvsp
