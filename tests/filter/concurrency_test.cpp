// Several receive threads on two adapters indicate frames of the stream and
// other frames while capture sessions are created and removed: every list
// comes back exactly once, every other frame reaches the protocol, no pool
// is left and the verifier sees no violation.
#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/filter/filter_fixture.h"

namespace kestrel::test {
namespace {

constexpr std::size_t ThreadsPerAdapter = 2;
constexpr std::size_t IndicationsPerThread = 900;
constexpr int SessionCycles = 50000;  // stops earlier, when the receivers are done

// The flags a receive thread cycles through.
constexpr ULONG FlagCycle[] = {
    NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL,
    NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES,
    0,
    NDIS_RECEIVE_FLAGS_RESOURCES,
};

bool IsOtherFrame(const std::vector<std::uint8_t>& Frame) {
    // The UDP destination port of an IHL-5 frame, big-endian at offset 36.
    return Frame.size() >= 38 && ((Frame[36] << 8) | Frame[37]) != StreamUdpPort;
}

class FilterConcurrencyTest : public FilterTest {};

TEST_F(FilterConcurrencyTest, ReceiveThreadsOnTwoAdaptersWhileSessionsComeAndGo) {
    emu::ViolationRecorder Recorder;
    machine::Adapter& Ethernet = BoundAdapter(NdisMedium802_3);
    machine::Adapter& Wan = BoundAdapter(NdisMediumWan);
    machine::Adapter* Adapters[] = {&Ethernet, &Wan};
    std::atomic<std::size_t> OtherFramesSent[2] = {0, 0};
    std::atomic<bool> ReceiversDone{false};

    // Sessions open and close throughout, so that frames of the stream are
    // consumed by some session, or by none and passed up. A ring is reused
    // once its session is removed: no capture writes into it after that.
    std::thread Sessions([&] {
        FILE_OBJECT Files[2] = {};
        std::vector<std::uint8_t> Rings[2] = {std::vector<std::uint8_t>(256 * 8), std::vector<std::uint8_t>(512 * 4)};
        for (int Cycle = 0; Cycle < SessionCycles && !ReceiversDone.load(); ++Cycle) {
            OpenSessionOn(&Files[0], Rings[0], 256);
            if (Cycle % 2) OpenSessionOn(&Files[1], Rings[1], 512);
            std::this_thread::yield();
            EXPECT_EQ(RemoveSession(&Files[0]), STATUS_SUCCESS);
            if (Cycle % 2) {
                EXPECT_EQ(RemoveSession(&Files[1]), STATUS_SUCCESS);
            }
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> Receivers;
    for (std::size_t A = 0; A < 2; ++A) {
        Receivers.emplace_back([&, A] {
            Adapters[A]->RunReceiveThreads(ThreadsPerAdapter, [&, A](std::size_t Thread) {
                for (std::size_t I = 0; I < IndicationsPerThread; ++I) {
                    std::uint32_t Sequence = static_cast<std::uint32_t>((Thread << 16) | I);
                    std::vector<machine::ReceiveFrame> Chain;
                    std::size_t Length = 1 + I % 3;
                    for (std::size_t K = 0; K < Length; ++K) {
                        if ((I + K) % 2 == 0) {
                            Chain.emplace_back(StreamFrame(64 + K, Sequence));
                        } else {
                            Chain.emplace_back(OtherFrame(48 + K, Sequence));
                            OtherFramesSent[A].fetch_add(1);
                        }
                    }
                    Adapters[A]->Indicate(std::move(Chain), FlagCycle[(I + Thread) % 4]);
                    if (I % 8 == 0) std::this_thread::yield();
                }
            });
        });
    }
    for (std::thread& Receiver : Receivers) Receiver.join();
    ReceiversDone.store(true);
    Sessions.join();

    for (std::size_t A = 0; A < 2; ++A) {
        SCOPED_TRACE(testing::Message() << "adapter " << A);
        machine::ReceiveCounts Counts = Adapters[A]->Counts();
        std::size_t StreamFramesSent = Counts.Indicated - OtherFramesSent[A].load();
        EXPECT_EQ(Counts.Indicated, ThreadsPerAdapter * (IndicationsPerThread / 3) * 6);
        EXPECT_EQ(Counts.Outstanding, 0u);
        EXPECT_EQ(Counts.Dropped, 0u);
        EXPECT_EQ(Counts.Returned + Counts.Reclaimed, Counts.Indicated) << "every list came back exactly once";

        auto Received = Adapters[A]->Above().Received();
        std::size_t OtherReceived = std::count_if(Received.begin(), Received.end(),
                                                  [](const machine::ReceivedList& R) { return IsOtherFrame(R.Bytes); });
        EXPECT_EQ(OtherReceived, OtherFramesSent[A].load()) << "every other frame reached the protocol";
        EXPECT_LE(Received.size() - OtherReceived, StreamFramesSent);
        // Lists go up in runs of one adapter indication: each protocol
        // indication's lists arrive together, as many as it says.
        for (std::size_t First = 0; First < Received.size();) {
            std::size_t End = First;
            while (End < Received.size() && Received[End].Indication == Received[First].Indication) ++End;
            EXPECT_EQ(End - First, Received[First].NumberOfLists);
            EXPECT_LE(End - First, 3u) << "no run longer than the adapter's chains";
            First = End;
        }
        RecordProperty(A == 0 ? "ConsumedOnEthernet" : "ConsumedOnWan",
                       static_cast<int>(Counts.Indicated - Received.size()));
    }
    EXPECT_TRUE(Recorder.Violations().empty()) << Recorder.Violations().front().Detail;
}

}  // namespace
}  // namespace kestrel::test
