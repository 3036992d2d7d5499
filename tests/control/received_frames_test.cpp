// Frames as a real NIC hands them up, from the adapter through the filter to
// the application: headers that the miniport splits from the data, the
// verdicts of receive checksum offload, and IPv4 fragments. A frame of the
// stream whose headers are split is captured like any other; one the NIC
// found corrupt goes up with its verdict for TCP/IP to drop, and is counted;
// fragments go up as they came, for the stack to reassemble, and reach no
// session.
#include <algorithm>

#include "tests/support/machine_fixture.h"

namespace kestrel::testing {
namespace {

constexpr std::uint32_t SlotSize = 256;
constexpr std::uint32_t SlotCount = 16;

class ReceivedFramesTest : public MachineTest {
protected:
    // A handle on the test stream with a mapped ring of SlotCount slots.
    std::uint8_t* OpenMapped(Handle& File, bool WholeFrames) {
        File = Open();
        EXPECT_EQ(Configure(File, SlotSize).Status, STATUS_SUCCESS);
        if (WholeFrames) {
            EXPECT_EQ(SetOption(File, OPTION_RAW_FRAMES, 0).Status, STATUS_SUCCESS);
        }
        std::uint8_t* Buffer = NewUserBuffer(SlotCount * SlotSize);
        EXPECT_EQ(Map(File, Buffer, SlotCount * SlotSize, Mapping), STATUS_PENDING);
        return Buffer;
    }

    void Send(std::vector<std::uint8_t> Bytes, machine::FrameLayout Layout = {},
              machine::ReceiveChecksum Checksum = {}) {
        std::vector<machine::ReceiveFrame> Lists;
        Lists.emplace_back(std::move(Bytes), std::move(Layout));
        Lists.back().Checksum = Checksum;
        Adapter().Indicate(std::move(Lists), NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    }

    StreamStatistics Counts(Handle File) {
        StreamStatistics Counts{};
        EXPECT_EQ(Io().DeviceIoControl(File, IOCTL_QUERY_STATISTICS, nullptr, 0, &Counts, sizeof(Counts)),
                  (IoResult{STATUS_SUCCESS, sizeof(Counts)}));
        return Counts;
    }

    Overlapped Mapping;
};

machine::FrameLayout Pieces(std::vector<std::size_t> Sizes) {
    machine::FrameLayout Layout;
    Layout.PieceSizes = std::move(Sizes);
    return Layout;
}

// A miniport that puts the Ethernet header (14 bytes), or the first 20
// bytes, in a buffer of its own: the frames are matched, stored whole and
// withheld, in order with frames in one piece, in either mode.
TEST_F(ReceivedFramesTest, HeadersSplitFromTheDataAreCapturedLikeAnyOtherFrame) {
    for (bool WholeFrames : {false, true}) {
        SCOPED_TRACE(WholeFrames ? "whole-frame mode" : "payload mode");
        Handle File;
        std::uint8_t* Buffer = OpenMapped(File, WholeFrames);
        const std::uint64_t ReturnedBefore = Adapter().Counts().Returned;
        std::vector<std::vector<std::uint8_t>> Sent;
        const std::vector<machine::FrameLayout> Layouts = {Pieces({14, 92}), Pieces({20, 86}), {},
                                                           Pieces({14, 20, 72}), Pieces({14, 6, 86})};
        for (std::uint32_t I = 0; I < Layouts.size(); ++I) {
            Sent.push_back(StreamFrame(I, 64));
            ASSERT_EQ(Sent.back().size(), 106u);
            Send(Sent.back(), Layouts[I]);
        }
        EXPECT_TRUE(Adapter().Above().TakeReceived().empty()) << "a frame of the stream went up";
        EXPECT_EQ(Adapter().Counts().Returned - ReturnedBefore, Layouts.size());

        SlotRange Filled = WaitNow(File);
        EXPECT_EQ(Filled.StartIndex, 0u);
        EXPECT_EQ(Filled.EndIndex, Layouts.size());
        for (std::uint32_t I = 0; I < Sent.size(); ++I) {
            SCOPED_TRACE(I);
            const std::uint8_t* Slot = Buffer + static_cast<std::size_t>(I) * SlotSize;
            if (WholeFrames) {
                EXPECT_EQ(std::vector<std::uint8_t>(Slot, Slot + Sent[I].size()), Sent[I]);
            } else {
                EXPECT_EQ(SlotPayload(Buffer, SlotSize, I), machine::PatternPayload(64, I));
            }
        }
        StreamStatistics Counted = Counts(File);
        EXPECT_EQ(Counted.FramesReached, Layouts.size());
        EXPECT_EQ(Counted.FramesStored, Layouts.size());
        ASSERT_TRUE(Io().CancelIoEx(File, &Mapping));
        EXPECT_EQ(Finish(Mapping).Status, STATUS_CANCELLED);
        ASSERT_TRUE(Io().CloseHandle(File));
    }
}

// The NIC found the IPv4 or the UDP checksum wrong: nothing of the frame is
// stored, it goes up with the NIC's verdict on it, as the stack would have
// received it without the driver, and the session counts it. The next sound
// frame takes the slot. Verdicts of success, or of TCP, change nothing.
TEST_F(ReceivedFramesTest, AFrameTheNicFoundCorruptGoesUpAndIsCountedNotStored) {
    Handle File;
    std::uint8_t* Buffer = OpenMapped(File, false);
    const machine::ReceiveChecksum Corrupt[] = {{.IpFailed = true}, {.UdpFailed = true},
                                                {.UdpFailed = true, .IpSucceeded = true}};
    std::uint32_t Sequence = 0;
    for (const machine::ReceiveChecksum& Checksum : Corrupt) {
        std::vector<std::uint8_t> Bytes = StreamFrame(Sequence++, 64);
        Send(Bytes, {}, Checksum);
        std::vector<machine::ReceivedList> Up = Adapter().Above().TakeReceived();
        ASSERT_EQ(Up.size(), 1u);
        EXPECT_EQ(Up[0].Bytes, Bytes);
        EXPECT_EQ(Up[0].Checksum, Checksum) << "the verdict must reach TCP/IP";
    }
    const machine::ReceiveChecksum Sound[] = {{.IpSucceeded = true, .UdpSucceeded = true}, {.TcpFailed = true}, {}};
    for (const machine::ReceiveChecksum& Checksum : Sound) Send(StreamFrame(Sequence++, 64), {}, Checksum);
    EXPECT_TRUE(Adapter().Above().TakeReceived().empty());

    SlotRange Filled = WaitNow(File);
    EXPECT_EQ(Filled.StartIndex, 0u);
    EXPECT_EQ(Filled.EndIndex, 3u);
    for (std::uint32_t I = 0; I < 3; ++I) {
        EXPECT_EQ(SlotPayload(Buffer, SlotSize, I), machine::PatternPayload(64, 3 + I)) << "slot " << I;
    }
    StreamStatistics Counted = Counts(File);
    EXPECT_EQ(Counted.FramesReached, 6u);
    EXPECT_EQ(Counted.FramesStored, 3u);
    EXPECT_EQ(Counted.NotStoredChecksumFailed, 3u);
}

// Fragments of a datagram to the stream's port, the first (with the UDP
// header) and the last: both go up unchanged, nothing is stored and the
// session does not see them. So does a frame of IP version 6 in an IPv4
// EtherType.
TEST_F(ReceivedFramesTest, FragmentsAndOtherIpVersionsGoUpAsTheyCame) {
    Handle File;
    OpenMapped(File, false);
    std::vector<std::vector<std::uint8_t>> Sent;
    for (std::uint16_t Field : {std::uint16_t{0x2000}, std::uint16_t{185}}) {
        machine::UdpFrame Fragment = StreamUdpFrame(7, 1472);
        Fragment.FlagsAndFragmentOffset = Field;
        Sent.push_back(Fragment.Build());
    }
    machine::UdpFrame Version6 = StreamUdpFrame(8);
    Version6.IpVersion = 6;
    Sent.push_back(Version6.Build());
    Indicate(Sent);

    std::vector<machine::ReceivedList> Up = Adapter().Above().TakeReceived();
    ASSERT_EQ(Up.size(), Sent.size());
    for (std::size_t I = 0; I < Up.size(); ++I) EXPECT_EQ(Up[I].Bytes, Sent[I]) << "frame " << I;
    StreamStatistics Counted = Counts(File);
    EXPECT_EQ(Counted.FramesReached, 0u);
    WaitCall Nothing;
    EXPECT_EQ(Wait(File, Nothing), STATUS_PENDING);
    Io().CancelIoEx(File, &Nothing.Done);
    EXPECT_EQ(Finish(Nothing.Done).Status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace kestrel::testing
