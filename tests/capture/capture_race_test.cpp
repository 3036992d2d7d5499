// The capture path on real threads: cancellations racing the answers of the
// receive path, and receive paths on two processors storing into one ring.
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "tests/capture/capture_fixture.h"

namespace kestrel::test {
namespace {

using CaptureRaceTest = CaptureTest;

// Frames stored on one thread while another cancels the queued waits. Every
// request must be completed exactly once, either answered (Information 8) or
// cancelled (Information 0); the verifier stops the test at any touch of a
// completed request. The answers, in completion order, cover the ring
// without gap: each starts where the previous one ended.
TEST_F(CaptureRaceTest, CancellationsAgainstAnswersCompleteEveryRequestOnce) {
    constexpr int Iterations = 200;
    constexpr int Waits = 4;
    constexpr int Frames = 6;
    std::vector<std::vector<std::uint8_t>> FrameBytes;
    for (std::uint32_t I = 0; I < Frames; ++I) FrameBytes.push_back(StreamFrame(64, I).Build());

    std::size_t Answered = 0;
    std::size_t Cancelled = 0;
    for (int Iteration = 0; Iteration < Iterations; ++Iteration) {
        SCOPED_TRACE(testing::Message() << "iteration " << Iteration);
        std::size_t LogBefore = Recorder.CompletedCount();
        CaptureSession* Session = Open();
        Configure(Session, 128);
        Map(Session, 16 * 128);
        std::vector<WaitRequest*> Requests;
        for (int I = 0; I < Waits; ++I) Requests.push_back(Wait(Session));

        std::latch Start(2);
        std::thread Receiver([&] {
            Start.arrive_and_wait();
            for (const auto& Frame : FrameBytes) Feed(Frame);
        });
        std::thread Canceller([&] {
            Start.arrive_and_wait();
            // Cancel a different subset, in a different order, each time.
            for (int I = 0; I < Waits; ++I) {
                int Which = (Iteration % 2 == 0) ? I : Waits - 1 - I;
                if ((Iteration >> 1) % 3 != Which % 3) Recorder.CancelIfPending(Requests[Which]->Irp);
            }
        });
        Receiver.join();
        Canceller.join();
        Close(Session);  // completes what is still queued

        for (const auto& Request : Requests) {
            auto Done = Recorder.CompletionsOf(Request->Output.data());
            ASSERT_EQ(Done.size(), 1u);
            if (Done[0].Status == STATUS_SUCCESS) {
                EXPECT_EQ(Done[0].Information, 8u);
            } else {
                EXPECT_EQ(Done[0].Status, STATUS_CANCELLED);
                EXPECT_EQ(Done[0].Information, 0u);
            }
        }
        std::vector<CompletedRequest> Log = Recorder.Completed();
        ULONG Expected = 0;
        for (std::size_t I = LogBefore; I < Log.size(); ++I) {
            if (Log[I].Status != STATUS_SUCCESS) {
                ++Cancelled;
                continue;
            }
            ++Answered;
            EXPECT_EQ(Log[I].Range.StartIndex, Expected);
            EXPECT_NE(Log[I].Range.EndIndex, Log[I].Range.StartIndex);
            Expected = Log[I].Range.EndIndex;
        }
        EXPECT_LE(Expected, static_cast<ULONG>(Frames));
        ASSERT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);
        ASSERT_EQ(emu::OutstandingRequests(), 0u);
    }
    // Both outcomes occurred, or the race proved nothing.
    EXPECT_GT(Answered, 0u);
    EXPECT_GT(Cancelled, 0u);
}

// Two receive paths store into one ring at once: every frame gets a slot of
// its own, whole and unmixed.
TEST_F(CaptureRaceTest, TwoProcessorsStoringIntoOneRingNeverShareASlot) {
    constexpr std::uint32_t PerThread = 100;
    CaptureSession* Session = Open();
    Configure(Session, 256);
    Map(Session, (2 * PerThread + 1) * 256);

    std::latch Start(2);
    auto Receive = [&](std::uint32_t First) {
        std::vector<std::vector<std::uint8_t>> Frames;
        for (std::uint32_t I = 0; I < PerThread; ++I) Frames.push_back(StreamFrame(200, First + I).Build());
        Start.arrive_and_wait();
        for (const auto& Frame : Frames) EXPECT_TRUE(Feed(Frame));
    };
    std::thread A(Receive, 0);
    std::thread B(Receive, 1000);
    A.join();
    B.join();

    ASSERT_EQ(Ring(Session).WriteIndex, 2 * PerThread);
    // The payload's first four bytes carry its sequence number.
    std::set<std::uint32_t> Seen;
    for (ULONG Index = 0; Index < 2 * PerThread; ++Index) {
        std::span<const std::uint8_t> Stored = Slot(Session, Index);
        std::uint32_t Sequence = Stored[4] | (Stored[5] << 8) | (Stored[6] << 16) | (static_cast<std::uint32_t>(Stored[7]) << 24);
        std::vector<std::uint8_t> Payload = machine::PatternPayload(200, Sequence);
        EXPECT_TRUE(std::equal(Payload.begin(), Payload.end(), Stored.begin() + 4)) << "slot " << Index;
        EXPECT_TRUE(Seen.insert(Sequence).second) << "frame " << Sequence << " stored twice";
    }
    EXPECT_EQ(Seen.size(), 2 * PerThread);
}

// Handles opened and closed while frames keep arriving on another processor:
// the receive walk never meets a session half added or already freed, and
// every wait queued on a closing handle is completed exactly once.
TEST_F(CaptureRaceTest, HandlesComeAndGoWhileFramesArrive) {
    constexpr int Handles = 100;
    std::vector<std::uint8_t> Frame = StreamFrame(64).Build();
    std::atomic<bool> Stop{false};
    std::latch Start(2);
    std::thread Receiver([&] {
        Start.arrive_and_wait();
        for (int I = 0; I < 1000000 && !Stop.load(); ++I) Feed(Frame);
    });
    Start.arrive_and_wait();

    std::vector<WaitRequest*> Requests;
    for (int I = 0; I < Handles; ++I) {
        CaptureSession* Session = Open();
        Configure(Session, 128);
        Map(Session, 8 * 128);
        Requests.push_back(Wait(Session));
        Requests.push_back(Wait(Session));
        Close(Session);
    }
    Stop = true;
    Receiver.join();

    for (const auto& Request : Requests) {
        auto Done = Recorder.CompletionsOf(Request->Output.data());
        ASSERT_EQ(Done.size(), 1u);
        EXPECT_TRUE(Done[0].Status == STATUS_SUCCESS || Done[0].Status == STATUS_CANCELLED);
    }
    EXPECT_EQ(ActiveSessionCount, 0);
}

}  // namespace
}  // namespace kestrel::test
