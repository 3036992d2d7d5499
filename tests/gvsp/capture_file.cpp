#include "capture_file.h"

#include <gtest/gtest.h>

#include <cstring>

#if KESTREL_HAVE_PCAP
#include <pcap/pcap.h>
#endif

namespace kestrel::gvsp::test {

std::optional<UdpDatagram> ParseUdpFrame(std::span<const std::uint8_t> Frame) {
    auto Read16 = [&Frame](std::size_t At) { return static_cast<std::uint16_t>(Frame[At] << 8 | Frame[At + 1]); };
    std::size_t Ip = 14;
    if (Frame.size() < Ip) return std::nullopt;
    std::uint16_t EtherType = Read16(12);
    if (EtherType == 0x8100) {
        Ip = 18;
        if (Frame.size() < Ip) return std::nullopt;
        EtherType = Read16(16);
    }
    if (EtherType != 0x0800 || Frame.size() < Ip + 20) return std::nullopt;
    std::size_t HeaderBytes = 4u * (Frame[Ip] & 0x0f);
    if ((Frame[Ip] >> 4) != 4 || HeaderBytes < 20 || Frame[Ip + 9] != 17) return std::nullopt;
    std::size_t Udp = Ip + HeaderBytes;
    if (Frame.size() < Udp + 8) return std::nullopt;
    std::size_t UdpLength = Read16(Udp + 4);
    if (UdpLength < 8 || Frame.size() < Udp + UdpLength) return std::nullopt;

    UdpDatagram Datagram;
    std::memcpy(Datagram.SourceAddress, &Frame[Ip + 12], 4);
    std::memcpy(Datagram.DestinationAddress, &Frame[Ip + 16], 4);
    Datagram.SourcePort = Read16(Udp);
    Datagram.DestinationPort = Read16(Udp + 2);
    Datagram.Payload = Frame.subspan(Udp + 8, UdpLength - 8);
    return Datagram;
}

std::vector<std::vector<std::uint8_t>> ReadCaptureFrames(const std::string& Path) {
    std::vector<std::vector<std::uint8_t>> Frames;
#if KESTREL_HAVE_PCAP
    char Error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* Capture = pcap_open_offline(Path.c_str(), Error);
    if (!Capture) {
        ADD_FAILURE() << "cannot read " << Path << ": " << Error;
        return Frames;
    }
    EXPECT_EQ(pcap_datalink(Capture), DLT_EN10MB) << Path << " is not an Ethernet capture";
    pcap_pkthdr* Header = nullptr;
    const u_char* Data = nullptr;
    int Result;
    while ((Result = pcap_next_ex(Capture, &Header, &Data)) == 1) Frames.emplace_back(Data, Data + Header->caplen);
    EXPECT_EQ(Result, PCAP_ERROR_BREAK) << "reading " << Path << ": " << pcap_geterr(Capture);
    pcap_close(Capture);
#else
    ADD_FAILURE() << "this build has no libpcap to read " << Path;
#endif
    return Frames;
}

}  // namespace kestrel::gvsp::test
