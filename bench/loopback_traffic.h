// The peers' side of the benchmarks: the same stream sent over loopback to a
// UDP socket, and Linux's own ways of receiving it. Traffic goes only to
// 127.0.0.1, bounded in count and in time; every thread started here is
// joined before its function returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::bench {

// Nothing sent or waited for longer than this.
constexpr auto LoopbackTimeLimit = std::chrono::seconds(10);

struct UdpRun {
    std::uint64_t Sent = 0;
    std::uint64_t Received = 0;
    double ReceiverCpuNs = 0;  // the receiving thread's CPU time (CLOCK_THREAD_CPUTIME_ID)
    double ProcessCpuNs = 0;   // the whole process (getrusage), sender and receiver included
    std::string Problem;       // set when the run could not be made
};

// A socket on 127.0.0.1 that something else (a packet ring) also watches
// while the run goes on; the run starts the watcher's measurement window.
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;  // joins whatever it started
};

// Sends Count datagrams of PayloadLength bytes to a UDP socket bound to
// 127.0.0.1 and receives them there with recvmmsg, from a thread of its own.
UdpRun RunUdpStream(std::size_t PayloadLength, std::uint64_t Count, Watcher* Also = nullptr,
                    std::uint16_t* PortOut = nullptr, std::uint16_t Port = 0);

// A free UDP port on 127.0.0.1 (bound and released).
std::uint16_t FreeLoopbackPort();

}  // namespace kestrel::bench
