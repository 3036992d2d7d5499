// A steady mix of frames for soak runs, the same every time: GVSP blocks of
// a small camera image from 192.168.10.2 to port 50000 (with one payload
// packet of each block missing when asked, so that every block is decided
// incomplete), whole frames from 192.168.10.3 to port 6000, UDP from other
// hosts that goes up, and multicast frames of the camera's stream (stored
// and passed up). Eight frames a cycle.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/traffic/gvsp_camera.h"

namespace kestrel::soak::test {

// The sessions that take the mix apart, as the tool's --stream arguments.
inline constexpr const char* CameraStream = "192.168.10.2:50000";
inline constexpr const char* RawStream = "192.168.10.3:6000";

class SoakTraffic {
public:
    explicit SoakTraffic(bool DropAPacketOfEachBlock = false);
    // The next frame of the mix.
    const std::vector<std::uint8_t>& Next();

private:
    machine::GvspCamera Camera;
    bool Drop;
    std::vector<std::vector<std::uint8_t>> Cycle;
    std::size_t At = 0;
    std::uint32_t Sequence = 0;
};

// A classic pcap file header (Ethernet) and one record, for a FIFO fed
// with the mix as it is made.
std::vector<std::uint8_t> PcapHeader();
void AppendPcapRecord(std::vector<std::uint8_t>& Into, const std::vector<std::uint8_t>& Frame, std::uint32_t Second);

}  // namespace kestrel::soak::test
