// Wait requests from the application's side: answered at once, queued and
// answered in queue order, cancelled, drained at close; and requests that
// are cancelled before the driver could give them their cancel routine.
#include <algorithm>
#include <array>
#include <atomic>

#include "driver/pool_tags.h"
#include "tests/support/machine_fixture.h"

namespace kestrel::testing {
namespace {

// Exercises wait requests from the application's side against a mapped ring. Most tests start with
// OpenMapped, which configures the handle and then maps the buffer; frames are then indicated, and
// each wait's status, byte count and slot range are checked. Ranges are half-open: StartIndex is
// the first filled slot and EndIndex is one past the last. The mapping request stays pending while
// its buffer is in use, so Buffer and Mapping live in the fixture and outlast the helper. Several
// tests also count the outstanding pool blocks, to show that a finished request leaves no queue
// entry behind.
class WaitTest : public MachineTest {
protected:
    static constexpr std::uint32_t SlotSize = 128;

    // A configured handle with a mapped ring of SlotCount slots.
    Handle OpenMapped(std::uint32_t SlotCount = 16) {
        // The checks here are EXPECT, not ASSERT: a fatal assertion returns without a value, which
        // a function returning Handle cannot do.
        Handle File = Open();
        EXPECT_EQ(Configure(File, SlotSize).Status, STATUS_SUCCESS);
        Buffer = NewUserBuffer(SlotCount * SlotSize);
        EXPECT_EQ(Map(File, Buffer, SlotCount * SlotSize, Mapping), STATUS_PENDING);
        return File;
    }

    std::uint8_t* Buffer = nullptr;
    Overlapped Mapping;
};

TEST_F(WaitTest, FilledSlotsAnswerAtOnceAndTheNextRequestWaits) {
    Handle File = OpenMapped();
    IndicateStream(0, 2);
    // Both frames were stored before this request, so one answer covers them together: slots 0 and
    // 1, reported as 0 to 2.
    SlotRange Range = WaitNow(File);
    EXPECT_EQ(Range.StartIndex, 0u);
    EXPECT_EQ(Range.EndIndex, 2u);

    // The first answer already handed out slots 0 and 1, so this request finds nothing new and
    // must queue. The third frame completes it with 2 to 3, continuing where the previous range
    // ended.
    WaitCall Next;
    EXPECT_EQ(Wait(File, Next), STATUS_PENDING);
    EXPECT_FALSE(Next.Done.IsComplete());
    IndicateStream(2, 1);
    EXPECT_EQ(Finish(Next.Done), (IoResult{STATUS_SUCCESS, sizeof(SlotRange)}));
    EXPECT_EQ(Next.Range.StartIndex, 2u);
    EXPECT_EQ(Next.Range.EndIndex, 3u);
    EXPECT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);
}

TEST_F(WaitTest, ALongerOutputBufferGetsEightBytes) {
    Handle File = OpenMapped();
    IndicateStream(0, 1);
    // The fill value makes any byte written past the answer visible.
    std::array<std::uint8_t, 16> Output;
    Output.fill(0xAB);
    EXPECT_EQ(Io().DeviceIoControl(File, IOCTL_WAIT_SLOTS, nullptr, 0, Output.data(), Output.size()),
              (IoResult{STATUS_SUCCESS, 8}));
    // The range 0 to 1 as two little-endian 32-bit numbers, then the eight bytes that must keep
    // their fill.
    const std::array<std::uint8_t, 16> Expected = {0, 0, 0, 0, 1, 0, 0, 0,
                                                   0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(Output, Expected);
}

TEST_F(WaitTest, QueuedRequestsAreAnsweredOldestFirst) {
    Handle File = OpenMapped();
    WaitCall Calls[3];
    for (auto& Call : Calls) {
        ASSERT_EQ(Wait(File, Call), STATUS_PENDING);
    }
    // Each frame completes exactly one request, the oldest. With I = 1, the second request gets 1
    // to 2 while the third is still pending.
    for (std::uint32_t I = 0; I < 3; ++I) {
        IndicateStream(I, 1);
        EXPECT_EQ(Finish(Calls[I].Done), (IoResult{STATUS_SUCCESS, sizeof(SlotRange)}));
        EXPECT_EQ(Calls[I].Range.StartIndex, I);
        EXPECT_EQ(Calls[I].Range.EndIndex, I + 1);
        for (std::uint32_t Later = I + 1; Later < 3; ++Later) {
            EXPECT_FALSE(Calls[Later].Done.IsComplete());
        }
    }
}

TEST_F(WaitTest, CancellingOneQueuedRequestLeavesTheOthersAndTheRing) {
    Handle File = OpenMapped();
    WaitCall Calls[3];
    for (auto& Call : Calls) {
        ASSERT_EQ(Wait(File, Call), STATUS_PENDING);
    }
    // The middle entry is chosen so that removal has to relink neighbours on both sides of it.
    EXPECT_TRUE(Io().CancelIoEx(File, &Calls[1].Done));
    EXPECT_EQ(Finish(Calls[1].Done), (IoResult{STATUS_CANCELLED, 0}));
    EXPECT_EQ(Calls[1].Range.StartIndex, 0xFFFFFFFFu);  // nothing copied back
    EXPECT_FALSE(Calls[0].Done.IsComplete());
    EXPECT_FALSE(Calls[2].Done.IsComplete());
    EXPECT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 2u);

    // The cancelled request uses up no frame: the first waiter gets 0 to 1 and the third gets 1 to
    // 2, with no gap between them.
    IndicateStream(0, 1);
    IndicateStream(1, 1);
    EXPECT_EQ(Finish(Calls[0].Done).Status, STATUS_SUCCESS);
    EXPECT_EQ(Finish(Calls[2].Done).Status, STATUS_SUCCESS);
    EXPECT_EQ((std::array<std::uint32_t, 4>{Calls[0].Range.StartIndex, Calls[0].Range.EndIndex,
                                            Calls[2].Range.StartIndex, Calls[2].Range.EndIndex}),
              (std::array<std::uint32_t, 4>{0, 1, 1, 2}));
}

TEST_F(WaitTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    Handle File = OpenMapped();
    WaitCall Mine;
    WaitCall Theirs;
    ASSERT_EQ(Wait(File, Mine), STATUS_PENDING);
    // Two flags order the threads. Sent holds back CancelIo until the other request is queued;
    // MayEnd keeps the other thread alive until its request has been seen to survive, since the
    // thread's end would cancel it.
    std::atomic<bool> Sent{false};
    std::atomic<bool> MayEnd{false};
    machine::ApplicationThread Other(Io(), [&] {
        EXPECT_EQ(Wait(File, Theirs), STATUS_PENDING);
        Sent = true;
        Sent.notify_all();
        MayEnd.wait(false);
    });
    Sent.wait(false);
    // The mapping was sent from this thread too.
    EXPECT_TRUE(Io().CancelIo(File));
    EXPECT_EQ(Finish(Mine.Done), (IoResult{STATUS_CANCELLED, 0}));
    EXPECT_EQ(Finish(Mapping), (IoResult{STATUS_CANCELLED, 0}));
    EXPECT_FALSE(Theirs.Done.IsComplete());
    MayEnd = true;
    MayEnd.notify_all();
    Other.Join();  // the end of the thread cancels its request
    EXPECT_EQ(Finish(Theirs.Done), (IoResult{STATUS_CANCELLED, 0}));
}

TEST_F(WaitTest, ClosingTheHandleCancelsEveryQueuedRequest) {
    Handle File = OpenMapped();
    WaitCall Calls[3];
    for (auto& Call : Calls) {
        ASSERT_EQ(Wait(File, Call), STATUS_PENDING);
    }
    // With the mapping cancelled first, the three waits are the only requests still pending when
    // the handle closes.
    Io().CancelIoEx(File, &Mapping);
    EXPECT_EQ(Finish(Mapping), (IoResult{STATUS_CANCELLED, 0}));
    ASSERT_TRUE(Io().CloseHandle(File));
    for (auto& Call : Calls) {
        EXPECT_EQ(Finish(Call.Done), (IoResult{STATUS_CANCELLED, 0}));
    }
    // The close must free both the queue entries and the session itself.
    EXPECT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);
    EXPECT_EQ(emu::OutstandingPool(CAPTURE_SESSION_TAG).Blocks, 0u);
    // Nothing holds the file object any more: the close came at once.
    EXPECT_EQ(Io().Events().back().What, machine::IoEvent::Kind::Close);
}

TEST_F(WaitTest, NoMemoryForTheQueueEntryRefusesTheRequest) {
    Handle File = OpenMapped();
    WaitCall Call;
    // Only allocations with the queue entry's tag fail, so the refusal can come from nowhere else.
    // The fault is set after OpenMapped and cleared before the ring is used again.
    emu::FailEveryAllocationWithTag(WAIT_ENTRY_TAG);
    EXPECT_EQ(Wait(File, Call), STATUS_INSUFFICIENT_RESOURCES);
    emu::ClearFaults();
    EXPECT_EQ(Finish(Call.Done), (IoResult{STATUS_INSUFFICIENT_RESOURCES, 0}));
    // The refused request left the ring working: the next frame lands in slot 0 and is reported as
    // usual.
    IndicateStream(0, 1);
    EXPECT_EQ(WaitNow(File).EndIndex, 1u);
}

// Cancelled before the driver saw it, so before its cancel routine could be
// in place: the handler finds the cancel flag set, takes its routine back and
// completes the request itself, still answering STATUS_PENDING.
TEST_F(WaitTest, WaitCancelledBeforeItsCancelRoutineIsCompletedAsCancelled) {
    Handle File = OpenMapped();
    // The hook cancels each request before it is dispatched. It is installed after OpenMapped, or
    // the mapping would be cancelled too, and removed before the later WaitNow for the same
    // reason.
    Io().SetBeforeDispatch([](PIRP Irp) { emu::IoCancelIrp(Irp); });
    WaitCall Call;
    EXPECT_EQ(Wait(File, Call), STATUS_PENDING);
    Io().SetBeforeDispatch(nullptr);
    EXPECT_EQ(Finish(Call.Done), (IoResult{STATUS_CANCELLED, 0}));
    EXPECT_EQ(emu::OutstandingPool(WAIT_ENTRY_TAG).Blocks, 0u);

    // The queue is empty and the ring untouched: the next frame waits for
    // the next request, which gets it at once.
    IndicateStream(0, 1);
    EXPECT_EQ(WaitNow(File).EndIndex, 1u);
}

TEST_F(WaitTest, MappingCancelledBeforeItsCancelRoutineLeavesTheSessionUnmapped) {
    Handle File = Open();
    ASSERT_EQ(Configure(File, SlotSize).Status, STATUS_SUCCESS);
    std::uint8_t* Cancelled = NewUserBuffer(4 * SlotSize);
    // A known fill, checked at the end, shows that no frame was ever written to the buffer of the
    // cancelled mapping.
    std::fill(Cancelled, Cancelled + 4 * SlotSize, 0xEE);
    Overlapped First;
    Io().SetBeforeDispatch([](PIRP Irp) { emu::IoCancelIrp(Irp); });
    EXPECT_EQ(Map(File, Cancelled, 4 * SlotSize, First), STATUS_PENDING);
    Io().SetBeforeDispatch(nullptr);
    EXPECT_EQ(Finish(First), (IoResult{STATUS_CANCELLED, 0}));

    std::uint8_t* Taken = NewUserBuffer(4 * SlotSize);
    Overlapped Second;
    // A second mapping on the same handle is accepted, so the cancelled one did not leave the
    // session marked as mapped. The frame that follows must land in this buffer.
    ASSERT_EQ(Map(File, Taken, 4 * SlotSize, Second), STATUS_PENDING);
    IndicateStream(0, 1);
    EXPECT_EQ(WaitNow(File).EndIndex, 1u);
    EXPECT_EQ(SlotPayload(Taken, SlotSize, 0), machine::PatternPayload(64, 0));
    EXPECT_TRUE(std::all_of(Cancelled, Cancelled + 4 * SlotSize, [](std::uint8_t B) { return B == 0xEE; }));
}

}  // namespace
}  // namespace kestrel::testing
