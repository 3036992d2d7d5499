// An AF_PACKET socket with a TPACKET_V3 receive ring on the loopback
// interface and a classic BPF filter that keeps one UDP destination port:
// how a Linux capture tool takes a stream without the protocol stack's help.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/loopback_traffic.h"

namespace kestrel::bench {

class PacketRing final : public Watcher {
public:
    // Opens, filters and maps the ring; Problem() says what was refused.
    explicit PacketRing(std::uint16_t UdpPort);
    ~PacketRing() override;
    PacketRing(const PacketRing&) = delete;
    PacketRing& operator=(const PacketRing&) = delete;

    const std::string& Problem() const { return Refused; }
    // What the ring reader saw and the kernel's count of drops.
    std::uint64_t Captured() const { return Seen.load(); }
    std::uint64_t Dropped() const { return Drops; }

    // Starts / stops (and joins) the reader thread.
    void Start() override;
    void Stop() override;

private:
    void Read();

    int Socket = -1;
    void* Ring = nullptr;
    std::size_t RingBytes = 0;
    unsigned BlockSize = 0;
    unsigned BlockCount = 0;
    std::string Refused;
    std::thread Reader;
    std::atomic<bool> Stopping{false};
    std::atomic<std::uint64_t> Seen{0};
    std::uint64_t Drops = 0;
};

}  // namespace kestrel::bench
