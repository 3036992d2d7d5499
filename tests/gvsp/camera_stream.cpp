/*
 * Makes GVSP packets for tests and collects what a receiver makes of them. Frames built by the
 * camera go through the UDP parser to yield payloads, while the expected image is joined straight
 * from the camera's packets, without that parser. Packets can also be written by hand, with the
 * 8-byte header only.
 */
#include "camera_stream.h"

#include <gtest/gtest.h>

#include <utility>

#include "capture_file.h"

namespace kestrel::gvsp::test {

std::vector<Packet> BlockPackets(const machine::GvspCamera& Camera, std::uint64_t BlockId) {
    std::vector<Packet> Packets;
    for (std::uint32_t Id = 0; Id < Camera.PacketCount(); ++Id) {
        std::vector<std::uint8_t> Frame = Camera.BuildFrame(BlockId, Id);
        std::optional<UdpDatagram> Datagram = ParseUdpFrame(Frame);
        EXPECT_TRUE(Datagram) << "packet " << Id << " of block " << BlockId << " is not a UDP frame";
        // A frame that fails to parse is reported and left out, so later packets then sit at an
        // index below their id.
        if (Datagram) Packets.emplace_back(Datagram->Payload.begin(), Datagram->Payload.end());
    }
    return Packets;
}

std::vector<std::uint8_t> ImageOf(const machine::GvspCamera& Camera, std::uint64_t BlockId) {
    std::size_t Header = Camera.Settings().ExtendedIds ? 20 : 8;
    std::vector<std::uint8_t> Image;
    // Data packets have ids from 1 up to and including the count; packet 0 carries no image bytes.
    for (std::uint32_t Id = 1; Id <= Camera.PayloadPacketCount(); ++Id) {
        Packet Data = Camera.BuildPacket(BlockId, Id);
        Image.insert(Image.end(), Data.begin() + static_cast<std::ptrdiff_t>(Header), Data.end());
    }
    return Image;
}

std::vector<Block> TakeAll(Reassembler& Receiver) {
    std::vector<Block> Blocks;
    while (std::optional<Block> Next = Receiver.TakeBlock()) Blocks.push_back(std::move(*Next));
    return Blocks;
}

// Writes the id big-endian into 24 bits, so 0x012345 becomes 01 23 45 and higher bits are lost.
// Bytes must hold at least 8 bytes.
Packet WithPacketId(Packet Bytes, std::uint32_t PacketId) {
    Bytes[5] = static_cast<std::uint8_t>(PacketId >> 16);
    Bytes[6] = static_cast<std::uint8_t>(PacketId >> 8);
    Bytes[7] = static_cast<std::uint8_t>(PacketId);
    return Bytes;
}

Packet PayloadPacket(std::uint64_t BlockId, std::uint32_t PacketId, std::size_t DataBytes) {
    Packet Bytes(8 + DataBytes, 0xa5);
    Bytes[0] = Bytes[1] = 0;  // status: success
    // Only the low 16 bits of the block id fit: 0x10002 is sent as 00 02.
    Bytes[2] = static_cast<std::uint8_t>(BlockId >> 8);
    Bytes[3] = static_cast<std::uint8_t>(BlockId);
    Bytes[4] = 3;  // payload
    return WithPacketId(std::move(Bytes), PacketId);
}

}  // namespace kestrel::gvsp::test
