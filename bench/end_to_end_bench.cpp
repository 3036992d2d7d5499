// The whole loop on this machine: a receive thread hands frames to the
// filter's receive handler (at full speed, or paced at 10 GbE line rate),
// the driver stores them, and an application thread reads every slot
// through the client library (CaptureStream over the emulated device),
// touching every byte. Frames carry their sequence number in the payload,
// so the application counts what was lost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bench/capture_rig.h"
#include "bench/registry.h"
#include "client/emulated_device.h"
#include "client/kestrel_client.h"
#include "machine/system.h"
#include "platform/emulation/host.h"

namespace kestrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t RingBytes = std::size_t{256} << 20;
// Nothing runs longer than this, whatever the machine's load.
constexpr auto TimeLimit = std::chrono::seconds(20);

struct Run {
    std::size_t PayloadLength;
    double FramesPerSecond;  // 0: as fast as the receive thread goes
    std::uint64_t MeasuredFrames;
};

std::uint32_t SequenceOf(const std::uint8_t* Payload) {
    std::uint32_t Sequence;
    std::memcpy(&Sequence, Payload, sizeof Sequence);
    return Sequence;
}

// Reads every byte of the payload, a word at a time.
std::uint64_t Touch(std::span<const std::uint8_t> Bytes) {
    std::uint64_t Fold = 0;
    std::size_t I = 0;
    for (; I + 8 <= Bytes.size(); I += 8) {
        std::uint64_t Word;
        std::memcpy(&Word, Bytes.data() + I, 8);
        Fold ^= Word;
    }
    for (; I < Bytes.size(); ++I) Fold += Bytes[I];
    return Fold;
}

void EndToEnd(benchmark::State& State, Run R) {
    for (auto _ : State) {
        machine::System Machine;
        machine::Adapter& Adapter = Machine.AddEthernetAdapter();
        auto* Module = static_cast<FilterModule*>(Machine.Ndis().ModuleContext(Adapter));
        BenchMiniport Miniport(&Machine.Ndis());
        emu::SetNdisHost(&Miniport);

        const std::uint32_t SlotSize = SlotSizeFor(R.PayloadLength + 4);
        const std::uint32_t SlotCount = static_cast<std::uint32_t>(RingBytes / SlotSize);
        // The first pass over the ring only warms it: the first write to each
        // page of a fresh mapping costs several times a later one.
        const std::uint64_t WarmFrames = SlotCount + SlotCount / 2;
        const std::uint64_t TotalFrames = WarmFrames + R.MeasuredFrames;

        std::atomic<bool> ReceiveDone{false};
        std::atomic<std::int64_t> FirstMeasuredAt{0};
        std::uint64_t Delivered = 0, Answers = 0, Slots = 0, Sink = 0;
        Clock::time_point LastDelivered{};
        bool Broken = false;
        {
            client::CaptureStream Stream(client::OpenEmulatedDevice(Machine.Io()));
            Stream.Configure(client::AddressFrameOrder(192, 168, 10, 2), client::PortFrameOrder(StreamPort), SlotSize);
            Stream.Map(SlotCount);

            const auto Deadline = Clock::now() + TimeLimit;
            machine::ApplicationThread Application(Machine.Io(), [&] {
                std::uint32_t Next = 0;
                while (Clock::now() < Deadline) {
                    std::optional<client::SlotBatch> Batch = Stream.WaitForSlots(std::chrono::milliseconds(50));
                    if (!Batch) {
                        if (ReceiveDone.load()) break;
                        continue;
                    }
                    bool Measured = false;
                    for (client::SlotView Slot : *Batch) {
                        std::uint32_t Sequence = SequenceOf(Slot.Bytes.data());
                        if (Slot.Bytes.size() != R.PayloadLength || Sequence < Next) {
                            Broken = true;  // a slot that is not the next frame of the stream
                            return;
                        }
                        Sink += Touch(Slot.Bytes);
                        if (Sequence >= WarmFrames) {
                            Measured = true;
                            ++Delivered;
                        }
                        Next = Sequence + 1;
                    }
                    if (Measured) {
                        ++Answers;
                        Slots += Batch->Count();
                        LastDelivered = Clock::now();
                    }
                    if (Next == TotalFrames) break;
                }
            });

            std::thread Receiver([&] {
                FrameLists Lists(StreamFrame(R.PayloadLength), 1, false);
                PNET_BUFFER_LIST List = Lists.First();
                PMDL Mdl = List->FirstNetBuffer->CurrentMdl;
                std::uint8_t* Payload =
                    static_cast<std::uint8_t*>(Mdl->MappedSystemVa) + List->FirstNetBuffer->CurrentMdlOffset + HeaderLength;
                const auto Period = R.FramesPerSecond > 0
                                        ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / R.FramesPerSecond))
                                        : std::chrono::nanoseconds(0);
                emu::ScopedIrql Dispatch(DISPATCH_LEVEL);
                const auto Start = Clock::now();
                for (std::uint32_t Sequence = 0; Sequence < TotalFrames; ++Sequence) {
                    if (Period.count() > 0) {
                        const auto Due = Start + Period * Sequence;
                        while (Clock::now() < Due) {
                        }
                    }
                    if (Sequence == WarmFrames) FirstMeasuredAt = Clock::now().time_since_epoch().count();
                    std::memcpy(Payload, &Sequence, sizeof Sequence);
                    FilterReceiveNetBufferLists(Module, List, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
                    if ((Sequence & 0xFFF) == 0 && Clock::now() > Deadline) break;
                }
                ReceiveDone = true;
            });
            Receiver.join();
            Application.Join();
        }
        emu::SetNdisHost(&Machine.Ndis());
        benchmark::DoNotOptimize(Sink);

        if (Broken) {
            State.SkipWithError("the application read a slot out of order");
            return;
        }
        const double Seconds =
            std::chrono::duration<double>(LastDelivered.time_since_epoch() -
                                          Clock::duration(FirstMeasuredAt.load()))
                .count();
        // Every measured frame the application did not see: not stored
        // because the ring was full when it came.
        const std::uint64_t Lost = R.MeasuredFrames - Delivered;
        State.counters["offered"] = static_cast<double>(R.MeasuredFrames);
        State.counters["delivered"] = static_cast<double>(Delivered);
        State.counters["lost"] = static_cast<double>(Lost);
        State.counters["packets_per_s"] = Seconds > 0 ? Delivered / Seconds : 0;
        State.counters["gbit_per_s"] = Seconds > 0 ? Delivered * R.PayloadLength * 8 / Seconds / 1e9 : 0;
        State.counters["slots_per_wait"] = Answers > 0 ? static_cast<double>(Slots) / Answers : 0;
    }
}

}  // namespace

void RegisterEndToEndBenchmarks() {
    const std::pair<const char*, Run> Runs[] = {
        {"endtoend/payload/1472/full-speed", {1472, 0, 2'000'000}},
        {"endtoend/payload/8972/full-speed", {8972, 0, 400'000}},
        // 10 GbE line rate: 1500-byte and 9000-byte IP packets.
        {"endtoend/payload/1472/line-rate", {1472, 812'744, 812'744}},
        {"endtoend/payload/8972/line-rate", {8972, 137'061, 137'061}},
    };
    for (const auto& [Name, R] : Runs) {
        benchmark::RegisterBenchmark(Name, EndToEnd, R)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace kestrel::bench
