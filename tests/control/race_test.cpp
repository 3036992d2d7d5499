// Races between the parties that can finish a kept request, with real
// threads started together and repeated: the receive path, cancellation by
// the application, and the handle's cleanup. Each round checks that every
// request completes exactly once with an outcome that one of the orders
// allows; the verifier catches a second completion, a touch after
// completion, and a write through a mapping that is gone.
#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "driver/pool_tags.h"
#include "tests/support/machine_fixture.h"

namespace kestrel::testing {
namespace {

class RaceTest : public MachineTest {
protected:
    static void Dawdle(std::uint32_t Turns) {
        for (std::uint32_t Turn = 0; Turn < Turns * 4; ++Turn) {
            std::this_thread::yield();
        }
    }

    void SetUp() override {
        MachineTest::SetUp();
        Adapter();  // bound before any thread indicates through it
    }
};

TEST_F(RaceTest, WaitCancelledWhileTheReceivePathTakesIt) {
    constexpr std::uint32_t SlotSize = 128;
    constexpr std::uint32_t SlotCount = 64;
    Handle File = Open();
    ASSERT_EQ(Configure(File, SlotSize).Status, STATUS_SUCCESS);
    std::uint8_t* Buffer = NewUserBuffer(SlotCount * SlotSize);
    Overlapped Mapping;
    ASSERT_EQ(Map(File, Buffer, SlotCount * SlotSize, Mapping), STATUS_PENDING);

    int Answered = 0;
    int Cancelled = 0;
    std::uint32_t Next = 0;  // the slot the next frame fills
    for (std::uint32_t Round = 0; Round < 200; ++Round) {
        WaitCall Call;
        ASSERT_EQ(Wait(File, Call), STATUS_PENDING);
        // Each side waits a little, differently from round to round, so
        // that the rounds spread over the orders the two can meet in.
        std::latch Start(2);
        std::thread Receiver([&] {
            Start.arrive_and_wait();
            Dawdle(Round % 8);
            IndicateStream(Round, 1);
        });
        std::thread Canceller([&] {
            Start.arrive_and_wait();
            Dawdle((Round / 8) % 8);
            Io().CancelIoEx(File, &Call.Done);
        });
        Receiver.join();
        Canceller.join();

        SlotRange Expected{Next, (Next + 1) % SlotCount};
        IoResult Result = Finish(Call.Done);
        if (Result.Status == STATUS_SUCCESS) {
            ++Answered;
            EXPECT_EQ(Result.Information, sizeof(SlotRange));
            EXPECT_EQ(Call.Range.StartIndex, Expected.StartIndex);
            EXPECT_EQ(Call.Range.EndIndex, Expected.EndIndex);
        } else {
            // The frame answered no one: its slot goes to the next request.
            ++Cancelled;
            ASSERT_EQ(Result, (IoResult{STATUS_CANCELLED, 0}));
            SlotRange Later = WaitNow(File);
            EXPECT_EQ(Later.StartIndex, Expected.StartIndex);
            EXPECT_EQ(Later.EndIndex, Expected.EndIndex);
        }
        ASSERT_EQ(SlotPayload(Buffer, SlotSize, Next), machine::PatternPayload(64, Round)) << "round " << Round;
        Next = (Next + 1) % SlotCount;
    }
    EXPECT_EQ(Answered + Cancelled, 200);
    EXPECT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);
    std::printf("answered %d, cancelled %d\n", Answered, Cancelled);
}

TEST_F(RaceTest, WaitCancelledRightAfterItWasQueued) {
    // No buffer: nothing ever answers the requests, only cancellation ends them.
    Handle File = Open();
    ASSERT_EQ(Configure(File, 128).Status, STATUS_SUCCESS);
    int CancelledDuringTheCall = 0;
    for (int Round = 0; Round < 150; ++Round) {
        WaitCall Call;
        std::atomic<bool> Returned{false};
        NTSTATUS Status = STATUS_SUCCESS;
        bool HitDuringTheCall = false;
        std::latch Start(2);
        std::thread Sender([&] {
            Start.arrive_and_wait();
            Status = Wait(File, Call);
            Returned = true;
        });
        std::thread Canceller([&] {
            Start.arrive_and_wait();
            // Cancels whatever the handle has pending, from before the request
            // reaches the driver until after the handler returned.
            for (int Attempt = 0; Attempt < 1000000; ++Attempt) {
                bool Before = !Returned;
                if (Io().CancelIoEx(File)) {
                    HitDuringTheCall = Before;
                    break;
                }
                if (!Before) {
                    break;
                }
            }
        });
        Sender.join();
        Canceller.join();
        EXPECT_EQ(Status, STATUS_PENDING);
        Io().CancelIoEx(File);  // in case every attempt came too early
        ASSERT_EQ(Finish(Call.Done), (IoResult{STATUS_CANCELLED, 0})) << "round " << Round;
        CancelledDuringTheCall += HitDuringTheCall;
    }
    EXPECT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);
    EXPECT_EQ(Io().PendingRequests(), 0u);
    std::printf("cancelled while the sender's call was under way: %d of 150\n", CancelledDuringTheCall);
}

TEST_F(RaceTest, CloseWhileOneQueuedWaitIsBeingCancelled) {
    for (int Round = 0; Round < 200; ++Round) {
        Handle File = Open();
        ASSERT_EQ(Configure(File, 128).Status, STATUS_SUCCESS);
        WaitCall Calls[3];
        for (auto& Call : Calls) {
            ASSERT_EQ(Wait(File, Call), STATUS_PENDING);
        }
        WaitCall& Victim = Calls[Round % 3];
        std::latch Start(2);
        std::thread Closer([&] {
            Start.arrive_and_wait();
            Io().CloseHandle(File);
        });
        std::thread Canceller([&] {
            Start.arrive_and_wait();
            Io().CancelIoEx(File, &Victim.Done);  // may find the handle closed already
        });
        Closer.join();
        Canceller.join();
        for (auto& Call : Calls) {
            ASSERT_EQ(Finish(Call.Done), (IoResult{STATUS_CANCELLED, 0})) << "round " << Round;
        }
        ASSERT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);
        ASSERT_EQ(emu::OutstandingPool(CAPTURE_SESSION_TAG).Blocks, 0u);
    }
    Io().WaitForDeferredCloses();
    EXPECT_EQ(Io().OpenFileObjects(), 0u);
}

TEST_F(RaceTest, CancelOfTheMappingWhileFramesAreCopied) {
    constexpr std::uint32_t SlotSize = 256;
    constexpr std::uint32_t SlotCount = 128;
    constexpr std::uint32_t FramesPerRound = 120;  // fewer than the ring holds
    constexpr ULONG Length = SlotCount * SlotSize;
    Handle File = Open();
    ASSERT_EQ(Configure(File, SlotSize).Status, STATUS_SUCCESS);
    std::uint8_t* Buffer = NewUserBuffer(Length);

    std::uint32_t Sequence = 0;
    for (int Round = 0; Round < 100; ++Round) {
        std::fill(Buffer, Buffer + Length, 0);
        Overlapped Mapping;
        ASSERT_EQ(Map(File, Buffer, Length, Mapping), STATUS_PENDING);

        std::vector<std::uint8_t> AtCompletion;
        std::latch Start(2);
        std::thread Receiver([&] {
            Start.arrive_and_wait();
            for (std::uint32_t I = 0; I < FramesPerRound; ++I) {
                IndicateStream(Sequence + I, 1, 200);
            }
        });
        std::thread Canceller([&] {
            Start.arrive_and_wait();
            for (int Spin = 0; Spin < Round * 20; ++Spin) {
                std::this_thread::yield();
            }
            Io().CancelIoEx(File, &Mapping);
            IoResult Result = Finish(Mapping);
            // What the application sees the moment its buffer came back.
            AtCompletion.assign(Buffer, Buffer + Length);
            EXPECT_EQ(Result, (IoResult{STATUS_CANCELLED, 0}));
        });
        Canceller.join();
        Receiver.join();

        ASSERT_TRUE(std::equal(AtCompletion.begin(), AtCompletion.end(), Buffer))
            << "the buffer changed after its mapping request completed, round " << Round;
        // The slots filled before the cancellation hold whole frames, the
        // round's first ones in order; the rest of the buffer is untouched.
        std::uint32_t Filled = 0;
        while (Filled < SlotCount - 1 && !SlotPayload(Buffer, SlotSize, Filled).empty()) {
            ASSERT_EQ(SlotPayload(Buffer, SlotSize, Filled), machine::PatternPayload(200, Sequence + Filled))
                << "slot " << Filled << ", round " << Round;
            ++Filled;
        }
        ASSERT_LE(Filled, FramesPerRound);
        ASSERT_TRUE(std::all_of(Buffer + Filled * SlotSize, Buffer + Length, [](std::uint8_t B) { return B == 0; }))
            << "round " << Round;
        Sequence += FramesPerRound;
    }
    // After the cancellation the ring is empty: a wait is queued.
    WaitCall Call;
    EXPECT_EQ(Wait(File, Call), STATUS_PENDING);
}

}  // namespace
}  // namespace kestrel::testing
