// The statistics query: its length and session rules, and what the driver
// counts. Each scenario of the table opens a fresh handle, whose counts all
// start at 0, sends frames that meet one fate (stored, ring full, no
// mapping, too large, cut short, bytes not obtainable, found corrupt by the
// NIC, multicast, taken by an older session, not of the stream) and requires
// every count to be exactly
// what that fate gives: the one that counts it moves by the number of frames,
// and no other count moves.
#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>

#include "driver/pool_tags.h"
#include "tests/support/machine_fixture.h"

namespace kestrel::testing {
namespace {

constexpr std::uint8_t Untouched = 0xAB;
constexpr std::uint32_t SlotSize = 128;

// The counts a scenario must leave; every other count 0.
struct Tally {
    std::uint64_t Reached = 0, Stored = 0, RingFull = 0, Unmapped = 0, TooLarge = 0, CutShort = 0,
                  Unobtainable = 0, Multicast = 0, Waits = 0, Slots = 0, ChecksumFailed = 0;
};

// "reached 5, stored 3, ring full 2, ...": every count, so that a failure
// shows which moved.
std::string Describe(const Tally& C) {
    return "reached " + std::to_string(C.Reached) + ", stored " + std::to_string(C.Stored) + ", ring full " +
           std::to_string(C.RingFull) + ", unmapped " + std::to_string(C.Unmapped) + ", too large " +
           std::to_string(C.TooLarge) + ", cut short " + std::to_string(C.CutShort) + ", unobtainable " +
           std::to_string(C.Unobtainable) + ", multicast " + std::to_string(C.Multicast) + ", waits " +
           std::to_string(C.Waits) + ", slots " + std::to_string(C.Slots) + ", checksum failed " +
           std::to_string(C.ChecksumFailed);
}

std::string Describe(const StreamStatistics& S) {
    return Describe(Tally{S.FramesReached, S.FramesStored, S.NotStoredRingFull, S.NotStoredUnmapped,
                          S.NotStoredTooLarge, S.NotStoredCutShort, S.NotStoredUnobtainable, S.MulticastFrames,
                          S.WaitsAnswered, S.SlotsHandedOut, S.NotStoredChecksumFailed});
}

class StatisticsTest : public MachineTest {
public:
    // The counts of the handle's session, as an application reads them.
    StreamStatistics Query(Handle File) {
        StreamStatistics Counts;
        std::memset(&Counts, Untouched, sizeof(Counts));
        IoResult Result = Io().DeviceIoControl(File, IOCTL_QUERY_STATISTICS, nullptr, 0, &Counts, sizeof(Counts));
        EXPECT_EQ(Result, (IoResult{STATUS_SUCCESS, sizeof(StreamStatistics)}));
        return Counts;
    }

    Handle OpenConfigured(std::uint32_t Slot = SlotSize) {
        Handle File = Open();
        EXPECT_EQ(Configure(File, Slot).Status, STATUS_SUCCESS);
        return File;
    }

    // A buffer of Length bytes; the mapping request stays pending.
    Overlapped& MapBytes(Handle File, ULONG Length) {
        Mappings.push_back(std::make_unique<Overlapped>());
        EXPECT_EQ(Map(File, NewUserBuffer(Length), Length, *Mappings.back()), STATUS_PENDING);
        return *Mappings.back();
    }
    // A ring of Slots slots of the configured size.
    Overlapped& MapRing(Handle File, std::uint32_t Slots, std::uint32_t Slot = SlotSize) {
        return MapBytes(File, Slots * Slot);
    }

    void Send(std::vector<std::uint8_t> Frame, machine::FrameLayout Layout = {},
              machine::ReceiveChecksum Checksum = {}) {
        std::vector<machine::ReceiveFrame> Lists;
        Lists.emplace_back(std::move(Frame), std::move(Layout));
        Lists.back().Checksum = Checksum;
        Adapter().Indicate(std::move(Lists), NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    }

    void SendStream(std::uint32_t Count, std::size_t PayloadLength = 64) {
        for (std::uint32_t I = 0; I < Count; ++I) Send(StreamFrame(I, PayloadLength));
    }

    using MachineTest::Configure;
    using MachineTest::Io;
    using MachineTest::Open;
    using MachineTest::SetOption;
    using MachineTest::Wait;
    using MachineTest::WaitNow;

    std::vector<std::unique_ptr<Overlapped>> Mappings;
};

std::vector<std::uint8_t> MulticastFrame(std::uint32_t Sequence) {
    machine::UdpFrame Frame = StreamUdpFrame(Sequence);
    Frame.DestinationAddress = machine::MakeIpv4(239, 1, 2, 3);
    Frame.Destination = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    return Frame.Build();
}

// A frame whose UDP length says 10 bytes more than it holds.
std::vector<std::uint8_t> CutShortFrame(std::uint32_t Sequence) {
    machine::UdpFrame Frame = StreamUdpFrame(Sequence);
    Frame.UdpLength = static_cast<std::uint16_t>(8 + 64 + 10);
    return Frame.Build();
}

struct Scenario {
    const char* Name;
    // Opens the handle whose counts are read, and sends the scenario's frames.
    std::function<Handle(StatisticsTest&)> Run;
    Tally Expected;
};

// gtest names a failing case by its name.
void PrintTo(const Scenario& Case, std::ostream* Out) { *Out << Case.Name; }

const Scenario Scenarios[] = {
    {"StoredInAFreeSlot",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 8);
         T.SendStream(3);
         return File;
     },
     {.Reached = 3, .Stored = 3}},
    // Four slots hold three frames before the first hand-out.
    {"RingFull",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 4);
         T.SendStream(5);
         return File;
     },
     {.Reached = 5, .Stored = 3, .RingFull = 2}},
    // A buffer of one slot and a little more: mapped, but never a free slot.
    {"RingOfOneSlotIsAlwaysFull",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapBytes(File, SlotSize + 1);
         T.SendStream(2);
         return File;
     },
     {.Reached = 2, .RingFull = 2}},
    {"NoBufferMapped",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.SendStream(3);
         return File;
     },
     {.Reached = 3, .Unmapped = 3}},
    // Neither ending the mapping nor configuring again resets a count.
    {"CountsGoOnAcrossUnmappingAndConfiguring",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         Overlapped& Mapping = T.MapRing(File, 8);
         T.SendStream(1);
         T.Io().CancelIoEx(File, &Mapping);
         EXPECT_EQ(Finish(Mapping).Status, STATUS_CANCELLED);
         T.SendStream(2);
         EXPECT_EQ(T.Configure(File, SlotSize).Status, STATUS_SUCCESS);
         T.MapRing(File, 8);
         T.SendStream(4);
         return File;
     },
     {.Reached = 7, .Stored = 5, .Unmapped = 2}},
    // 61 bytes and the length word exceed a slot of 64; 60 fill it exactly.
    {"PayloadTooLargeForTheSlot",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured(64);
         T.MapRing(File, 8, 64);
         T.SendStream(3, 61);
         T.SendStream(1, 60);
         return File;
     },
     {.Reached = 4, .Stored = 1, .TooLarge = 3}},
    // 100 bytes of payload fit a slot of 128 behind the length word; the
    // frame of 142 bytes does not.
    {"WholeFrameTooLargeForTheSlot",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         EXPECT_EQ(T.SetOption(File, OPTION_RAW_FRAMES, 0).Status, STATUS_SUCCESS);
         T.MapRing(File, 8);
         T.SendStream(2, 100);
         return File;
     },
     {.Reached = 2, .TooLarge = 2}},
    {"PayloadModeFrameShorterThanItsUdpLength",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 8);
         for (std::uint32_t I = 0; I < 3; ++I) T.Send(CutShortFrame(I));
         return File;
     },
     {.Reached = 3, .CutShort = 3}},
    // Whole-frame mode stores the frame as it came.
    {"WholeFrameModeStoresAFrameShorterThanItsUdpLength",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         EXPECT_EQ(T.SetOption(File, OPTION_RAW_FRAMES, 0).Status, STATUS_SUCCESS);
         T.MapRing(File, 8);
         for (std::uint32_t I = 0; I < 3; ++I) T.Send(CutShortFrame(I));
         return File;
     },
     {.Reached = 3, .Stored = 3}},
    // A frame in two pieces needs a temporary copy in payload mode.
    {"PayloadModeWithoutMemoryForTheTemporaryCopy",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 8);
         emu::FailEveryAllocationWithTag(FRAME_COPY_TAG);
         for (std::uint32_t I = 0; I < 3; ++I) {
             std::vector<std::uint8_t> Frame = StreamFrame(I);
             T.Send(Frame, machine::SplitAt(Frame.size(), {60}));
         }
         emu::ClearFaults();
         return File;
     },
     {.Reached = 3, .Unobtainable = 3}},
    // The third view of the frame, NDIS's copy into the slot, fails: the slot
    // is given back and holds the next frame.
    {"WholeFrameModeWhenNdisCannotCopyTheFrame",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         EXPECT_EQ(T.SetOption(File, OPTION_RAW_FRAMES, 0).Status, STATUS_SUCCESS);
         T.MapRing(File, 8);
         std::vector<std::uint8_t> Frame = StreamFrame(1);
         emu::FailNthCallOf(emu::FallibleService::DataBuffer, 3);
         T.Send(Frame, machine::SplitAt(Frame.size(), {60}));
         emu::ClearFaults();
         T.Send(Frame, machine::SplitAt(Frame.size(), {60}));
         EXPECT_EQ(T.WaitNow(File).EndIndex, 1u);
         return File;
     },
     {.Reached = 2, .Stored = 1, .Unobtainable = 1, .Waits = 1,
      .Slots = 1}},
    {"MulticastStored",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 8);
         for (std::uint32_t I = 0; I < 3; ++I) T.Send(MulticastFrame(I));
         return File;
     },
     {.Reached = 3, .Stored = 3, .Multicast = 3}},
    // Multicast counts every multicast frame that reached the session, stored or not.
    {"MulticastIntoAFullRing",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 4);
         for (std::uint32_t I = 0; I < 5; ++I) T.Send(MulticastFrame(I));
         return File;
     },
     {.Reached = 5, .Stored = 3, .RingFull = 2, .Multicast = 5}},
    // Answered at once with three slots, then a queued request answered by
    // the next frame with one.
    {"WaitsAnsweredAndTheirSlots",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 8);
         T.SendStream(3);
         EXPECT_EQ(T.WaitNow(File).EndIndex, 3u);
         WaitCall Queued;
         EXPECT_EQ(T.Wait(File, Queued), STATUS_PENDING);
         T.SendStream(1);
         EXPECT_EQ(Finish(Queued.Done), (IoResult{STATUS_SUCCESS, sizeof(SlotRange)}));
         return File;
     },
     {.Reached = 4, .Stored = 4, .Waits = 2, .Slots = 4}},
    // A range that wraps through slot 0 counts its slots on both sides.
    {"SlotsOfARangeThatWraps",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 4);
         T.SendStream(3);                            // slots 0..2
         EXPECT_EQ(T.WaitNow(File).EndIndex, 3u);    // (0, 3)
         T.SendStream(1);                            // slot 3; slots 0..2 are the application's
         EXPECT_EQ(T.WaitNow(File).EndIndex, 0u);    // (3, 0): one slot
         T.SendStream(3);                            // slots 0..2
         EXPECT_EQ(T.WaitNow(File).EndIndex, 3u);    // (0, 3)
         return File;
     },
     {.Reached = 7, .Stored = 7, .Waits = 3, .Slots = 7}},
    // The NIC found the frame's IPv4 or UDP checksum wrong: not stored, and
    // counted for that, unicast or multicast, whatever the ring.
    {"FramesTheNicFoundCorrupt",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.Send(StreamFrame(1), {}, {.IpFailed = true});  // before the mapping
         T.MapRing(File, 2);
         T.Send(StreamFrame(2), {}, {.UdpFailed = true});
         T.Send(MulticastFrame(3), {}, {.IpFailed = true, .UdpFailed = true});
         T.SendStream(1);                                  // fills the ring
         T.Send(StreamFrame(4), {}, {.UdpFailed = true});  // into the full ring
         return File;
     },
     {.Reached = 5, .Stored = 1, .Multicast = 1, .ChecksumFailed = 4}},
    // Frames of another stream, and fragments and other IP versions (which
    // are no stream's frames), never reach the session; neither do a
    // cancelled wait and a wait that found nothing count as answered.
    {"FramesThatDoNotReachTheSession",
     [](StatisticsTest& T) {
         Handle File = T.OpenConfigured();
         T.MapRing(File, 8);
         T.Send(StreamFrame(1, 64, StreamPort + 1));
         for (std::uint16_t Fragment : {0x2000, 0x2000 | 185, 185}) {
             machine::UdpFrame Part = StreamUdpFrame(2);
             Part.FlagsAndFragmentOffset = Fragment;
             T.Send(Part.Build());
         }
         machine::UdpFrame Version6 = StreamUdpFrame(3);
         Version6.IpVersion = 6;
         T.Send(Version6.Build());
         WaitCall Cancelled;
         EXPECT_EQ(T.Wait(File, Cancelled), STATUS_PENDING);
         T.Io().CancelIoEx(File, &Cancelled.Done);
         EXPECT_EQ(Finish(Cancelled.Done).Status, STATUS_CANCELLED);
         return File;
     },
     {}},
    // Of two sessions on one stream the older takes the unicast frames: they
    // do not reach the younger one. Multicast frames reach both.
    {"TheYoungerOfTwoSessionsOnOneStream",
     [](StatisticsTest& T) {
         Handle Older = T.OpenConfigured();
         T.MapRing(Older, 8);
         Handle Younger = T.OpenConfigured();
         T.MapRing(Younger, 8);
         T.SendStream(3);
         T.Send(MulticastFrame(4));
         return Younger;
     },
     {.Reached = 1, .Stored = 1, .Multicast = 1}},
};

class StatisticsScenarioTest : public StatisticsTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(StatisticsScenarioTest, EachCountMovesByTheScenariosFramesAndNoOtherCountMoves) {
    Handle File = GetParam().Run(*this);
    StreamStatistics Counts = Query(File);
    EXPECT_EQ(Describe(Counts), Describe(GetParam().Expected));
    EXPECT_EQ(Counts.Length, sizeof(StreamStatistics));
    EXPECT_EQ(Counts.Reserved, 0u);
    // Reading them resets nothing.
    EXPECT_EQ(Describe(Query(File)), Describe(Counts));
}

INSTANTIATE_TEST_SUITE_P(Frames, StatisticsScenarioTest, ::testing::ValuesIn(Scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& Info) { return std::string(Info.param.Name); });

// Output lengths: shorter than the first version's record is refused and
// nothing written; a longer one gets as many whole counts as it holds, up
// to the whole record, and nothing beyond them: an application built for
// the first record (88 bytes) gets those 88 bytes, with Length 88. The
// input is not read.
TEST_F(StatisticsTest, TheOutputMustHoldTheRecordAndNothingBeyondItIsWritten) {
    Handle File = OpenConfigured();
    MapRing(File, 8);
    SendStream(2);
    Send(StreamFrame(2), {}, {.UdpFailed = true});
    const struct {
        ULONG OutputLength;
        NTSTATUS Status;
        ULONG_PTR Information;
    } Cases[] = {
        {0, STATUS_INVALID_PARAMETER, 0},
        {8, STATUS_INVALID_PARAMETER, 0},
        {KESTREL_STATISTICS_FIRST_LENGTH - 1, STATUS_INVALID_PARAMETER, 0},
        {KESTREL_STATISTICS_FIRST_LENGTH, STATUS_SUCCESS, KESTREL_STATISTICS_FIRST_LENGTH},
        {KESTREL_STATISTICS_FIRST_LENGTH + 1, STATUS_SUCCESS, KESTREL_STATISTICS_FIRST_LENGTH},
        {KESTREL_STATISTICS_LENGTH - 1, STATUS_SUCCESS, KESTREL_STATISTICS_FIRST_LENGTH},
        {KESTREL_STATISTICS_LENGTH, STATUS_SUCCESS, KESTREL_STATISTICS_LENGTH},
        {KESTREL_STATISTICS_LENGTH + 1, STATUS_SUCCESS, KESTREL_STATISTICS_LENGTH},
        {256, STATUS_SUCCESS, KESTREL_STATISTICS_LENGTH},
    };
    std::array<std::uint8_t, 40> Input;
    Input.fill(0x5A);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.OutputLength);
        std::array<std::uint8_t, 256> Output;
        Output.fill(Untouched);
        EXPECT_EQ(Io().DeviceIoControl(File, IOCTL_QUERY_STATISTICS, Input.data(), Input.size(),
                                       Case.OutputLength ? Output.data() : nullptr, Case.OutputLength),
                  (IoResult{Case.Status, Case.Information}));
        const std::size_t Written = Case.Information;
        EXPECT_TRUE(std::all_of(Output.begin() + Written, Output.end(), [](std::uint8_t B) { return B == Untouched; }));
        if (Case.Status == STATUS_SUCCESS) {
            StreamStatistics Counts{};
            std::memcpy(&Counts, Output.data(), Written);
            EXPECT_EQ(Counts.Length, Written);
            // The first record's counts are all there; the count added after
            // it only in a buffer that holds it.
            EXPECT_EQ(Describe(Counts), Describe(Tally{.Reached = 3,
                                                       .Stored = 2,
                                                       .ChecksumFailed = Written == KESTREL_STATISTICS_LENGTH ? 1u : 0u}));
        }
    }
}

// The record as bytes: the length word first, the counts little-endian
// 64-bit numbers at their offsets; the first record's 88 bytes, and the
// whole record with the count added after them.
TEST_F(StatisticsTest, TheRecordsBytesAreTheSharedLayout) {
    Handle File = OpenConfigured();
    MapRing(File, 4);
    SendStream(5);  // 3 stored, 2 ring full
    Send(StreamFrame(5), {}, {.IpFailed = true});
    std::array<std::uint8_t, KESTREL_STATISTICS_FIRST_LENGTH> First;
    First.fill(Untouched);
    ASSERT_EQ(Io().DeviceIoControl(File, IOCTL_QUERY_STATISTICS, nullptr, 0, First.data(), First.size()),
              (IoResult{STATUS_SUCCESS, KESTREL_STATISTICS_FIRST_LENGTH}));
    std::array<std::uint8_t, KESTREL_STATISTICS_LENGTH> Expected{};
    Expected[0] = KESTREL_STATISTICS_FIRST_LENGTH;  // Length; Reserved 0
    Expected[8] = 6;                                // FramesReached
    Expected[16] = 3;                               // FramesStored
    Expected[24] = 2;                               // NotStoredRingFull
    EXPECT_TRUE(std::equal(First.begin(), First.end(), Expected.begin()));

    std::array<std::uint8_t, KESTREL_STATISTICS_LENGTH> Whole;
    Whole.fill(Untouched);
    ASSERT_EQ(Io().DeviceIoControl(File, IOCTL_QUERY_STATISTICS, nullptr, 0, Whole.data(), Whole.size()),
              (IoResult{STATUS_SUCCESS, KESTREL_STATISTICS_LENGTH}));
    Expected[0] = KESTREL_STATISTICS_LENGTH;
    Expected[88] = 1;  // NotStoredChecksumFailed
    EXPECT_EQ(Whole, Expected);
}

// A request whose file object has no session is refused, after the length
// check, and writes nothing.
TEST_F(StatisticsTest, AFileObjectWithoutSessionIsRefused) {
    Open();  // the device exists, and so does another session
    auto Control = Io().FindDevice(KESTREL_DEVICE_NAME);
    ASSERT_TRUE(Control.has_value());
    for (ULONG OutputLength : {ULONG{KESTREL_STATISTICS_FIRST_LENGTH - 1}, ULONG{KESTREL_STATISTICS_FIRST_LENGTH}}) {
        SCOPED_TRACE(OutputLength);
        FILE_OBJECT Stranger{};
        std::array<std::uint8_t, KESTREL_STATISTICS_FIRST_LENGTH> Output;
        Output.fill(Untouched);
        PIRP Irp = emu::AllocateIrp();
        PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
        Stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        Stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_QUERY_STATISTICS;
        Stack->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;
        Stack->FileObject = &Stranger;
        Irp->AssociatedIrp.SystemBuffer = Output.data();
        const NTSTATUS Expected =
            OutputLength < KESTREL_STATISTICS_FIRST_LENGTH ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
        EXPECT_EQ(Io().SendIrp(Control->Object, Irp), (IoResult{Expected, 0}));
        EXPECT_TRUE(std::all_of(Output.begin(), Output.end(), [](std::uint8_t B) { return B == Untouched; }));
    }
}

// Each handle counts its own session from its open; closing one leaves the
// other's counts, and a new handle starts from 0.
TEST_F(StatisticsTest, EachHandleCountsItsOwnSessionFromItsOpen) {
    Handle First = OpenConfigured();
    Handle Second = Open();
    ASSERT_EQ(Configure(Second, SlotSize, StreamPort + 1).Status, STATUS_SUCCESS);
    SendStream(2);
    Send(StreamFrame(9, 64, StreamPort + 1));
    EXPECT_EQ(Describe(Query(First)), Describe(Tally{.Reached = 2, .Unmapped = 2}));
    EXPECT_EQ(Describe(Query(Second)), Describe(Tally{.Reached = 1, .Unmapped = 1}));
    ASSERT_TRUE(Io().CloseHandle(First));
    Handle Third = OpenConfigured();
    EXPECT_EQ(Describe(Query(Third)), Describe(Tally{}));
    SendStream(1);
    EXPECT_EQ(Describe(Query(Third)), Describe(Tally{.Reached = 1, .Unmapped = 1}));
    EXPECT_EQ(Describe(Query(Second)), Describe(Tally{.Reached = 1, .Unmapped = 1}));
}

}  // namespace
}  // namespace kestrel::testing
