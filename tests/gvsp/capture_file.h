// Test helpers: the UDP payload of an Ethernet frame, and the frames of a
// capture file (pcap or pcapng, read with libpcap).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::gvsp::test {

struct UdpDatagram {
    std::uint8_t SourceAddress[4];
    std::uint8_t DestinationAddress[4];
    std::uint16_t SourcePort;
    std::uint16_t DestinationPort;
    std::span<const std::uint8_t> Payload;  // as the UDP length says (Ethernet padding left out)
};

// nullopt unless the frame is IPv4/UDP (optionally VLAN-tagged) and whole.
std::optional<UdpDatagram> ParseUdpFrame(std::span<const std::uint8_t> Frame);

// Every frame of the file, in order. Fails the current test (and returns
// nothing) when the file cannot be read.
std::vector<std::vector<std::uint8_t>> ReadCaptureFrames(const std::string& Path);

}  // namespace kestrel::gvsp::test
