#include "camera_stream.h"

#include <gtest/gtest.h>

#include "capture_file.h"

namespace kestrel::gvsp::test {

std::vector<Packet> BlockPackets(const machine::GvspCamera& Camera, std::uint64_t BlockId) {
    std::vector<Packet> Packets;
    for (std::uint32_t Id = 0; Id < Camera.PacketCount(); ++Id) {
        std::vector<std::uint8_t> Frame = Camera.BuildFrame(BlockId, Id);
        std::optional<UdpDatagram> Datagram = ParseUdpFrame(Frame);
        EXPECT_TRUE(Datagram) << "packet " << Id << " of block " << BlockId << " is not a UDP frame";
        if (Datagram) Packets.emplace_back(Datagram->Payload.begin(), Datagram->Payload.end());
    }
    return Packets;
}

std::vector<std::uint8_t> ImageOf(const machine::GvspCamera& Camera, std::uint64_t BlockId) {
    std::size_t Header = Camera.Settings().ExtendedIds ? 20 : 8;
    std::vector<std::uint8_t> Image;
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

}  // namespace kestrel::gvsp::test
