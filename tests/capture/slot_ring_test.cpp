// The slot ring's index protocol: geometry, filling, hand-out, wrap-around,
// giving a slot back and reset.
#include <map>
#include <random>
#include <set>

#include "tests/capture/capture_fixture.h"

namespace kestrel::test {
namespace {

// The ring operations are called under the session's write lock, as the
// driver calls them.
class SlotRingTest : public CaptureTest {
protected:
    // Holds the session's write lock for one scope. NdisReleaseReadWriteLock needs the same
    // LOCK_STATE that the acquire filled in, so State lives in the object beside the session it
    // belongs to.
    struct Locked {
        explicit Locked(CaptureSession* S) : Session(S) { NdisAcquireReadWriteLock(&S->SessionLock, TRUE, &State); }
        ~Locked() { NdisReleaseReadWriteLock(&Session->SessionLock, &State); }
        CaptureSession* Session;
        LOCK_STATE State;
    };

    // The return value is computed before Hold is destroyed, so AcquireSlot runs entirely under
    // the lock, and the lock is free again when the caller gets the pointer.
    PUCHAR Acquire(CaptureSession* Session) {
        Locked Hold(Session);
        return AcquireSlot(Session);
    }
    // Acquires and returns the slot's index, or -1.
    long AcquireIndex(CaptureSession* Session) {
        PUCHAR Slot = Acquire(Session);
        if (Slot == nullptr) return -1;
        // The byte offset divided by the slot size gives the index: with 100-byte slots, offset
        // 200 is slot 2. The division rounds down, so exact slot addresses are checked separately
        // in the geometry test.
        return static_cast<long>((Slot - Session->BufferBase) / Session->SlotSize);
    }
    // The pair is a half-open range modulo the slot count: (0, 3) is slots 0 to 2, and (3, 0) in a
    // ring of four is slot 3 alone. An empty optional means that nothing was filled since the last
    // hand-out.
    std::optional<std::pair<ULONG, ULONG>> HandOut(CaptureSession* Session) {
        Locked Hold(Session);
        // Not a valid index in any ring used here, so a successful call that left an output
        // unwritten would fail the comparisons.
        ULONG Start = 0xFFFFFFFF;
        ULONG End = 0xFFFFFFFF;
        if (!HandOutSlots(Session, &Start, &End)) return std::nullopt;
        return std::make_pair(Start, End);
    }
    // Calls SetRingGeometry directly so that a test can see the status of a refusal.
    NTSTATUS Geometry(CaptureSession* Session, PVOID Base, ULONG Length) {
        Locked Hold(Session);
        return SetRingGeometry(Session, Base, Length);
    }
    void Reset(CaptureSession* Session) {
        Locked Hold(Session);
        ResetRing(Session);
    }
    // ReturnSlot takes no slot argument: it undoes the latest acquire by moving WriteIndex back
    // one. The tests therefore call it only straight after a successful acquire.
    void GiveBack(CaptureSession* Session) {
        Locked Hold(Session);
        ReturnSlot(Session);
    }
};

using Range = std::pair<ULONG, ULONG>;

TEST_F(SlotRingTest, NewSessionHasNoSlotAndNothingToHandOut) {
    CaptureSession* Session = Open();
    EXPECT_EQ(Acquire(Session), nullptr);
    EXPECT_EQ(HandOut(Session), std::nullopt);
    // The values are HandOutIndex, WriteIndex, LimitIndex and SlotCount. WriteIndex equal to
    // LimitIndex means no slot can be filled, and HandOutIndex equal to WriteIndex means nothing
    // is filled, so all zeros gives both refusals above.
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 0, 0}));
}

TEST_F(SlotRingTest, GeometryIsRefusedWithoutSlotSizeOrForABufferNotLongerThanOneSlot) {
    struct Case {
        ULONG SlotSize;
        ULONG Length;
    };
    // A zero slot size is refused whatever the length. Otherwise the length must exceed one slot,
    // so 64 bytes for 64-byte slots is refused, while 65 is accepted in the next test.
    const Case Cases[] = {{0, 4096}, {0, 0}, {64, 64}, {64, 63}, {64, 0}, {1, 1}};
    std::vector<std::uint8_t> Buffer(4096);
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "SlotSize " << C.SlotSize << ", length " << C.Length);
        CaptureSession* Session = Open();
        Configure(Session, C.SlotSize);
        EXPECT_EQ(Geometry(Session, Buffer.data(), C.Length), STATUS_INVALID_PARAMETER);
        // A refused geometry must leave the session as it was opened, with no buffer recorded that
        // a later acquire could write into.
        EXPECT_EQ(Session->BufferBase, nullptr);
        EXPECT_EQ(Session->BufferLength, 0u);
        EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 0, 0}));
        EXPECT_EQ(Acquire(Session), nullptr);
        Close(Session);
    }
}

TEST_F(SlotRingTest, GeometryCountsWholeSlotsAndHoldsBackTheLast) {
    struct Case {
        ULONG SlotSize;
        ULONG Length;
        ULONG SlotCount;
    };
    // A trailing partial slot is not counted: 647 bytes in 64-byte slots make 10 slots, with 7
    // bytes left over.
    const Case Cases[] = {{64, 65, 1}, {2, 3, 1}, {64, 128, 2}, {64, 10 * 64 + 7, 10}, {1500, 4 * 1500, 4}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "SlotSize " << C.SlotSize << ", length " << C.Length);
        CaptureSession* Session = Open();
        Configure(Session, C.SlotSize);
        std::vector<std::uint8_t>& Buffer = Map(Session, C.Length);
        EXPECT_EQ(Session->BufferBase, Buffer.data());
        EXPECT_EQ(Session->BufferLength, C.Length);
        // LimitIndex starts at the last slot. If all slots could be filled, WriteIndex would come
        // round to HandOutIndex and a full ring would look like an empty one.
        EXPECT_EQ(Ring(Session), (RingIndices{0, 0, C.SlotCount - 1, C.SlotCount}));

        // Exactly SlotCount - 1 slots before the first hand-out, in order.
        for (ULONG K = 0; K + 1 < C.SlotCount; ++K) {
            EXPECT_EQ(Acquire(Session), Buffer.data() + K * C.SlotSize) << "slot " << K;
        }
        EXPECT_EQ(Acquire(Session), nullptr);
        if (C.SlotCount == 1) {
            // The only slot is never filled, so there is never anything to hand out.
            EXPECT_EQ(HandOut(Session), std::nullopt);
            // The refused hand-out must not move LimitIndex either, or the single slot would open
            // up here.
            EXPECT_EQ(Acquire(Session), nullptr);
        }
        Close(Session);
    }
}

TEST_F(SlotRingTest, WalkThroughWithFourSlots) {
    CaptureSession* Session = Open();
    Configure(Session, 100);
    Map(Session, 400);
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 3, 4}));

    EXPECT_EQ(AcquireIndex(Session), 0);
    EXPECT_EQ(AcquireIndex(Session), 1);
    EXPECT_EQ(AcquireIndex(Session), 2);
    EXPECT_EQ(AcquireIndex(Session), -1);  // the fourth frame finds no slot

    EXPECT_EQ(HandOut(Session), Range(0, 3));
    // The start of the range just handed out becomes LimitIndex. The application now holds slots 0
    // to 2, which leaves only slot 3 to fill.
    EXPECT_EQ(Ring(Session), (RingIndices{3, 3, 0, 4}));

    EXPECT_EQ(AcquireIndex(Session), 3);
    EXPECT_EQ(Ring(Session), (RingIndices{3, 0, 0, 4}));  // wrapped to 0, never to 4: full again
    EXPECT_EQ(AcquireIndex(Session), -1);

    EXPECT_EQ(HandOut(Session), Range(3, 0));  // slot 3 alone
    // Taking the next range gives back the previous one: the limit moves to 3, so slots 0 to 2 are
    // free while the application holds slot 3.
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 3, 4}));
    // An empty hand-out changes nothing, so slot 3 stays held and the fills below stop after slot
    // 2.
    EXPECT_EQ(HandOut(Session), std::nullopt);

    EXPECT_EQ(AcquireIndex(Session), 0);
    EXPECT_EQ(AcquireIndex(Session), 1);
    EXPECT_EQ(AcquireIndex(Session), 2);
    EXPECT_EQ(AcquireIndex(Session), -1);
    EXPECT_EQ(HandOut(Session), Range(0, 3));
}

// Random fills and hand-outs against what the application is promised: every
// range is non-empty, starts where the last one ended, holds exactly the
// slots filled since, in order; no slot of the range the application holds is
// ever filled; and every free slot except those held is used before filling stops.
TEST_F(SlotRingTest, RandomFillsAndHandOutsKeepTheIndexProtocol) {
    // The fixed seed gives the same sequence on each run, so a failing step can be reproduced. The
    // generator runs on from one slot count to the next, so changing the list of counts changes
    // the later sequences.
    std::mt19937 Random(20240613);
    for (ULONG SlotCount : {2u, 3u, 4u, 5u, 8u}) {
        SCOPED_TRACE(testing::Message() << "SlotCount " << SlotCount);
        CaptureSession* Session = Open();
        Configure(Session, 16);
        Map(Session, SlotCount * 16);

        std::set<ULONG> Held = {SlotCount - 1};  // held back before the first hand-out
        std::vector<ULONG> Filled;               // filled since the last hand-out, in order
        ULONG NextStart = 0;
        for (int Step = 0; Step < 400; ++Step) {
            if (Random() % 3 != 0) {
                long Index = AcquireIndex(Session);
                // Filled does not yet include this acquire, so Free is the count before it. With
                // four slots, one held and three filled, it is 0 and the acquire must fail.
                ULONG Free = SlotCount - static_cast<ULONG>(Held.size()) - static_cast<ULONG>(Filled.size());
                if (Free == 0) {
                    ASSERT_EQ(Index, -1) << "step " << Step;
                    continue;
                }
                ASSERT_GE(Index, 0) << "step " << Step;
                // Filling continues from the end of the last range and wraps: with five slots,
                // NextStart 3 and two already filled, the next is (3 + 2) % 5 = 0.
                ULONG Expected = (NextStart + static_cast<ULONG>(Filled.size())) % SlotCount;
                ASSERT_EQ(static_cast<ULONG>(Index), Expected) << "step " << Step;
                ASSERT_EQ(Held.count(Expected), 0u) << "filled a slot the application holds";
                Filled.push_back(Expected);
            } else {
                auto Answer = HandOut(Session);
                if (Filled.empty()) {
                    ASSERT_EQ(Answer, std::nullopt) << "step " << Step;
                    continue;
                }
                ASSERT_TRUE(Answer.has_value()) << "step " << Step;
                auto [Start, End] = *Answer;
                ASSERT_NE(Start, End);
                ASSERT_LT(Start, SlotCount);
                ASSERT_LT(End, SlotCount);
                ASSERT_EQ(Start, NextStart);
                // SlotCount is added before the subtraction so that the unsigned value cannot go
                // below zero when the range wraps: for (3, 0) in four slots, (0 + 4 - 3) % 4 = 1.
                ASSERT_EQ((End + SlotCount - Start) % SlotCount, Filled.size());
                // Replaced rather than merged, because the range held until now becomes free with
                // this hand-out.
                Held = std::set<ULONG>(Filled.begin(), Filled.end());
                Filled.clear();
                NextStart = End;
            }
            RingIndices Indices = Ring(Session);
            // An index equal to SlotCount would point past the last slot, so each one must wrap to
            // 0 instead.
            ASSERT_LT(Indices.HandOutIndex, SlotCount);
            ASSERT_LT(Indices.WriteIndex, SlotCount);
            ASSERT_LT(Indices.LimitIndex, SlotCount);
        }
        Close(Session);
    }
}

TEST_F(SlotRingTest, ReturnSlotStepsWriteIndexBackAcrossTheWrap) {
    CaptureSession* Session = Open();
    Configure(Session, 10);
    Map(Session, 30);  // three slots

    EXPECT_EQ(AcquireIndex(Session), 0);
    GiveBack(Session);
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 2, 3}));
    EXPECT_EQ(HandOut(Session), std::nullopt);  // the slot given back is not filled

    EXPECT_EQ(AcquireIndex(Session), 0);
    EXPECT_EQ(AcquireIndex(Session), 1);
    EXPECT_EQ(HandOut(Session), Range(0, 2));
    EXPECT_EQ(AcquireIndex(Session), 2);  // WriteIndex wraps to 0
    EXPECT_EQ(Ring(Session).WriteIndex, 0u);
    GiveBack(Session);
    // Stepping back from 0 must land on slot 2, the last of three. WriteIndex then equals
    // HandOutIndex again, so nothing counts as filled, and the limit at 0 still protects the range
    // the application holds.
    EXPECT_EQ(Ring(Session), (RingIndices{2, 2, 0, 3}));
    EXPECT_EQ(HandOut(Session), std::nullopt);
    EXPECT_EQ(AcquireIndex(Session), 2);  // the same slot again
}

TEST_F(SlotRingTest, ResetForgetsFilledSlotsAndANewGeometryStartsAgain) {
    CaptureSession* Session = Open();
    Configure(Session, 32);
    Map(Session, 4 * 32);
    ASSERT_EQ(AcquireIndex(Session), 0);
    ASSERT_EQ(AcquireIndex(Session), 1);

    Reset(Session);
    EXPECT_EQ(Session->BufferBase, nullptr);
    EXPECT_EQ(Session->BufferLength, 0u);
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 0, 0}));
    // The slot size outlives the reset, which is why the ring can be mapped again below without
    // another Configure.
    EXPECT_EQ(Session->SlotSize, 32u);
    EXPECT_EQ(Acquire(Session), nullptr);
    EXPECT_EQ(HandOut(Session), std::nullopt);

    std::vector<std::uint8_t>& Buffer = Map(Session, 6 * 32 + 5);
    // 197 bytes in 32-byte slots make 6 whole slots with 5 bytes left over, so the limit is 5.
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 5, 6}));
    EXPECT_EQ(HandOut(Session), std::nullopt);  // the slots filled before the reset are gone
    EXPECT_EQ(Acquire(Session), Buffer.data());
    // Just the one slot acquired since the new mapping; the two filled earlier would have made
    // this (0, 3) had they been carried over.
    EXPECT_EQ(HandOut(Session), Range(0, 1));
}

}  // namespace
}  // namespace kestrel::test
