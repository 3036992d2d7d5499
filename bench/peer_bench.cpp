// Linux's own receive paths for the same stream, on this machine, in the
// same run: a UDP socket read with recvmmsg (the receiving thread's CPU per
// packet), and an AF_PACKET TPACKET_V3 ring with a BPF filter on the port
// (what capturing costs: the process's CPU per packet with the ring minus
// without it). On loopback the sender is the bottleneck, so CPU per packet
// is compared, not packets per second.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/loopback_traffic.h"
#include "bench/packet_ring.h"
#include "bench/registry.h"

namespace kestrel::bench {
namespace {

std::uint64_t PacketsFor(std::size_t PayloadLength) { return PayloadLength > 2000 ? 100'000 : 300'000; }

void Recvmmsg(benchmark::State& State, std::size_t PayloadLength) {
    for (auto _ : State) {
        UdpRun Run = RunUdpStream(PayloadLength, PacketsFor(PayloadLength));
        if (!Run.Problem.empty()) {
            State.SkipWithError(Run.Problem.c_str());
            return;
        }
        State.counters["ns_per_packet"] = Run.ReceiverCpuNs / static_cast<double>(Run.Received);
        State.counters["process_ns_per_packet"] = Run.ProcessCpuNs / static_cast<double>(Run.Received);
        State.counters["received"] = static_cast<double>(Run.Received);
        State.counters["sent"] = static_cast<double>(Run.Sent);
    }
}

void PacketRingCapture(benchmark::State& State, std::size_t PayloadLength) {
    for (auto _ : State) {
        const std::uint64_t Count = PacketsFor(PayloadLength);
        std::uint16_t Port = FreeLoopbackPort();
        // The same traffic with no packet socket open, then with the ring
        // watching (an open packet socket takes packets even while nobody reads).
        UdpRun Without = RunUdpStream(PayloadLength, Count, nullptr, nullptr, Port);
        PacketRing Ring(Port);
        if (!Ring.Problem().empty()) {
            State.SkipWithError(Ring.Problem().c_str());
            return;
        }
        UdpRun With = RunUdpStream(PayloadLength, Count, &Ring, nullptr, Port);
        if (!Without.Problem.empty() || !With.Problem.empty()) {
            State.SkipWithError((Without.Problem + With.Problem).c_str());
            return;
        }
        const double PerPacketWithout = Without.ProcessCpuNs / static_cast<double>(Without.Sent);
        const double PerPacketWith = With.ProcessCpuNs / static_cast<double>(With.Sent);
        State.counters["ns_per_packet"] = PerPacketWith - PerPacketWithout;
        State.counters["with_ring_ns_per_packet"] = PerPacketWith;
        State.counters["without_ring_ns_per_packet"] = PerPacketWithout;
        State.counters["captured"] = static_cast<double>(Ring.Captured());
        State.counters["ring_drops"] = static_cast<double>(Ring.Dropped());
        State.counters["sent"] = static_cast<double>(With.Sent);
    }
}

}  // namespace

void RegisterPeerBenchmarks() {
    for (std::size_t Payload : {std::size_t{1472}, std::size_t{8972}}) {
        benchmark::RegisterBenchmark(("peer/recvmmsg/" + std::to_string(Payload)).c_str(), Recvmmsg, Payload)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("peer/af_packet/" + std::to_string(Payload)).c_str(), PacketRingCapture, Payload)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace kestrel::bench
