// The client library against the driver loaded into the simulated machine:
// what an application sees through CaptureStream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "client/emulated_device.h"
#include "client/kestrel_client.h"
#include "machine/system.h"
#include "machine/traffic/frames.h"

namespace kestrel::client {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t StreamPortNumber = 50000;

class CaptureStreamTest : public ::testing::Test {
protected:
    machine::System Machine;
    machine::Adapter& Ethernet = Machine.AddEthernetAdapter();
    machine::Ipv4Address Camera = machine::MakeIpv4(192, 168, 10, 2);

    std::unique_ptr<CaptureStream> Open() {
        return std::make_unique<CaptureStream>(OpenEmulatedDevice(Machine.Io()));
    }

    std::vector<std::uint8_t> StreamFrame(std::uint32_t Sequence, std::size_t PayloadLength) {
        machine::UdpFrame Frame;
        Frame.SourceAddress = Camera;
        Frame.DestinationPort = StreamPortNumber;
        Frame.Payload = machine::PatternPayload(PayloadLength, Sequence);
        return Frame.Build();
    }

    void Indicate(std::vector<std::uint8_t> Frame) {
        std::vector<machine::ReceiveFrame> Frames;
        Frames.emplace_back(std::move(Frame));
        Ethernet.Indicate(std::move(Frames), 0);
    }

    void Configure(CaptureStream& Stream, std::uint32_t SlotSize) {
        Stream.Configure(Camera.FrameOrder(), PortFrameOrder(StreamPortNumber), SlotSize);
    }
};

TEST_F(CaptureStreamTest, ReportsTheDriversVersion) {
    auto Stream = Open();
    DriverVersion Version = Stream->QueryVersion();
    EXPECT_EQ(Version.Major, 3u);
    EXPECT_EQ(Version.Minor, 1u);
    EXPECT_EQ(Version.Build, 1u);
    EXPECT_EQ(Version.Revision, 0u);
}

// Batches come in order of arrival, wrap through slot 0, and each payload is
// the frame's UDP payload, byte for byte.
TEST_F(CaptureStreamTest, BatchesHoldEveryPayloadInOrderAcrossTheWrap) {
    auto Stream = Open();
    Configure(*Stream, 512);
    Stream->Map(4);

    std::uint32_t Sent = 0;
    std::uint32_t Read = 0;
    std::vector<std::uint32_t> Starts;
    for (int Round = 0; Round < 6; ++Round) {
        // One frame fewer than the ring holds: the slot of the last batch stays the application's.
        for (int I = 0; I < 2; ++I, ++Sent) Indicate(StreamFrame(Sent, 101 + Sent));
        std::optional<SlotBatch> Batch = Stream->WaitForSlots(5s);
        ASSERT_TRUE(Batch);
        Starts.push_back(Batch->StartIndex());
        for (SlotView Slot : *Batch) {
            std::vector<std::uint8_t> Expected = machine::PatternPayload(101 + Read, Read);
            ASSERT_EQ(std::vector<std::uint8_t>(Slot.Bytes.begin(), Slot.Bytes.end()), Expected) << "frame " << Read;
            ++Read;
        }
    }
    EXPECT_EQ(Read, Sent);
    EXPECT_EQ(Starts, (std::vector<std::uint32_t>{0, 2, 0, 2, 0, 2}));
}

TEST_F(CaptureStreamTest, WholeFrameSlotsHoldTheFrame) {
    auto Stream = Open();
    Configure(*Stream, 256);
    Stream->SetWholeFrames();
    Stream->Map(8);

    std::vector<std::uint8_t> Frame = StreamFrame(7, 60);
    Indicate(Frame);
    std::optional<SlotBatch> Batch = Stream->WaitForSlots(5s);
    ASSERT_TRUE(Batch);
    ASSERT_EQ(Batch->Count(), 1u);
    SlotView Slot = (*Batch)[0];
    ASSERT_EQ(Slot.Bytes.size(), 256u);
    EXPECT_EQ(std::memcmp(Slot.Bytes.data(), Frame.data(), Frame.size()), 0);
}

TEST_F(CaptureStreamTest, AWaitTimesOutAndIsAnsweredByTheNextFrame) {
    auto Stream = Open();
    Configure(*Stream, 256);
    Stream->Map(8);
    EXPECT_FALSE(Stream->WaitForSlots(20ms));
    Indicate(StreamFrame(1, 40));
    std::optional<SlotBatch> Batch = Stream->WaitForSlots(5s);
    ASSERT_TRUE(Batch);
    EXPECT_EQ(Batch->StartIndex(), 0u);
    EXPECT_EQ(Batch->EndIndex(), 1u);
}

// A refusal names the request and the driver's status.
TEST_F(CaptureStreamTest, RefusalsNameTheRequestAndStatus) {
    auto Stream = Open();
    try {
        Stream->Map(4);  // no slot size yet
        FAIL() << "mapping before configuration was accepted";
    } catch (const Error& Refused) {
        EXPECT_EQ(Refused.Status(), 0xC000000Du);
        EXPECT_STREQ(Refused.what(), "IOCTL_MAP_BUFFER failed: STATUS_INVALID_PARAMETER (0xC000000D)");
    }
    EXPECT_FALSE(Stream->Mapped());

    Configure(*Stream, 256);
    Stream->Map(4);
    auto Second = std::make_unique<CaptureStream>(OpenEmulatedDevice(Machine.Io()));
    EXPECT_THROW(Second->Map(1), Error);  // unconfigured: refused, and the first mapping is untouched
    EXPECT_TRUE(Stream->Mapped());
}

TEST_F(CaptureStreamTest, AnApplicationThatIsNotElevatedCannotOpenTheDevice) {
    {
        machine::RunAs User(machine::Account::StandardUser);
        try {
            Open();
            FAIL() << "a standard user opened the device";
        } catch (const Error& Refused) {
            EXPECT_EQ(Refused.Status(), 0xC0000022u);
            EXPECT_STREQ(Refused.what(), "CreateFile \\\\.\\KESTREL failed: STATUS_ACCESS_DENIED (0xC0000022)");
        }
    }
    machine::RunAs Service(machine::Account::LocalSystem);
    EXPECT_EQ(Open()->QueryVersion().Major, 3u);
}

TEST_F(CaptureStreamTest, ARingSystemSpaceCannotHoldIsNamedWithWhatToDo) {
    Machine.SetSystemAddressSpace(std::size_t{4} << 20);
    auto Stream = Open();
    Configure(*Stream, 1024);
    try {
        Stream->Map(5 * 1024 + 512);  // 5.5 MB
        FAIL() << "a ring larger than the system address space was mapped";
    } catch (const Error& Refused) {
        EXPECT_EQ(Refused.Status(), 0xC000009Au);
        EXPECT_STREQ(Refused.what(),
                     "IOCTL_MAP_BUFFER failed: the ring of 6 MB could not be mapped into system space; use a smaller "
                     "ring (STATUS_INSUFFICIENT_RESOURCES (0xC000009A))");
    }
    EXPECT_FALSE(Stream->Mapped());
    Stream->Map(3 * 1024);  // 3 MB fits
    EXPECT_TRUE(Stream->Mapped());
}

// Unmap gives the buffer back: the driver writes nothing more into it, and a
// new mapping starts again at slot 0.
TEST_F(CaptureStreamTest, UnmapThenMapAgainStartsAtSlotZero) {
    auto Stream = Open();
    Configure(*Stream, 256);
    Stream->Map(4);
    Indicate(StreamFrame(1, 40));
    Indicate(StreamFrame(2, 40));
    Stream->Unmap();
    EXPECT_FALSE(Stream->Mapped());

    Stream->Map(6);
    Indicate(StreamFrame(3, 40));
    std::optional<SlotBatch> Batch = Stream->WaitForSlots(5s);
    ASSERT_TRUE(Batch);
    EXPECT_EQ(Batch->StartIndex(), 0u);
    EXPECT_EQ(Batch->EndIndex(), 1u);
    EXPECT_EQ(machine::PatternPayload(40, 3), std::vector<std::uint8_t>((*Batch)[0].Bytes.begin(), (*Batch)[0].Bytes.end()));
}

// The driver's counts of the handle's session: here two frames stored and
// the third finding the ring of three slots full (the application holds one).
TEST_F(CaptureStreamTest, QueryStatisticsGivesTheDriversCounts) {
    auto Stream = Open();
    Configure(*Stream, 256);
    std::optional<StreamStatistics> Fresh = Stream->QueryStatistics();
    ASSERT_TRUE(Fresh);
    EXPECT_EQ(Fresh->Length, sizeof(StreamStatistics));
    EXPECT_EQ(Fresh->FramesReached, 0u);

    Stream->Map(3);
    for (std::uint32_t I = 0; I < 3; ++I) Indicate(StreamFrame(I, 40));
    ASSERT_TRUE(Stream->WaitForSlots(5s));
    std::optional<StreamStatistics> Counts = Stream->QueryStatistics();
    ASSERT_TRUE(Counts);
    EXPECT_EQ(Counts->FramesReached, 3u);
    EXPECT_EQ(Counts->FramesStored, 2u);
    EXPECT_EQ(Counts->NotStoredRingFull, 1u);
    EXPECT_EQ(Counts->WaitsAnswered, 1u);
    EXPECT_EQ(Counts->SlotsHandedOut, 2u);
}

// A device that completes every request at once with one answer, writing
// Bytes into the output: a driver of another version, as the client meets it.
class FixedAnswerDevice final : public DeviceHandle {
public:
    FixedAnswerDevice(Completion Answer, std::vector<std::uint8_t> Bytes) : Answer(Answer), Bytes(std::move(Bytes)) {}
    std::unique_ptr<Request> Send(std::uint32_t, const void*, std::size_t, void* Output, std::size_t OutputLength) override {
        if (!Bytes.empty()) std::memcpy(Output, Bytes.data(), std::min(Bytes.size(), OutputLength));
        return std::make_unique<EndedRequest>(Answer);
    }
    void* AllocateBuffer(std::size_t) override { return nullptr; }
    void FreeBuffer(void*, std::size_t) override {}

private:
    Completion Answer;
    std::vector<std::uint8_t> Bytes;
};

// A driver without the code completes it like any code it has no handler
// for: success and no bytes. The stream then has no counts to give; an
// answer that is not a whole record is an error.
TEST(CaptureStreamStatistics, ADriverThatDoesNotCountGivesNoRecord) {
    CaptureStream Older(std::make_unique<FixedAnswerDevice>(Completion{0, 0}, std::vector<std::uint8_t>{}));
    EXPECT_FALSE(Older.QueryStatistics().has_value());

    std::vector<std::uint8_t> Short(40, 0);
    Short[0] = 40;  // a record that says it is 40 bytes long
    CaptureStream Odd(std::make_unique<FixedAnswerDevice>(Completion{0, 40}, Short));
    try {
        Odd.QueryStatistics();
        FAIL() << "a 40-byte answer was taken for a record";
    } catch (const Error& Refused) {
        EXPECT_STREQ(Refused.what(), "IOCTL_QUERY_STATISTICS failed: an answer of 40 bytes with a record of 40 bytes");
    }

    CaptureStream Refusing(std::make_unique<FixedAnswerDevice>(Completion{0xC000000Du, 0}, std::vector<std::uint8_t>{}));
    EXPECT_THROW(Refusing.QueryStatistics(), Error);
}

// A driver of the first record (88 bytes, before NotStoredChecksumFailed)
// answers the whole-record query with its 88 bytes: the client gives its
// counts, and 0 for the count it does not know.
TEST(CaptureStreamStatistics, ADriverOfTheFirstRecordGivesItsCountsAndNoLaterOnes) {
    std::vector<std::uint8_t> First(KESTREL_STATISTICS_FIRST_LENGTH, 0);
    First[0] = KESTREL_STATISTICS_FIRST_LENGTH;  // Length
    First[8] = 7;                                // FramesReached
    First[16] = 7;                               // FramesStored
    CaptureStream Earlier(
        std::make_unique<FixedAnswerDevice>(Completion{0, KESTREL_STATISTICS_FIRST_LENGTH}, First));
    std::optional<StreamStatistics> Counts = Earlier.QueryStatistics();
    ASSERT_TRUE(Counts.has_value());
    EXPECT_EQ(Counts->Length, KESTREL_STATISTICS_FIRST_LENGTH);
    EXPECT_EQ(Counts->FramesReached, 7u);
    EXPECT_EQ(Counts->FramesStored, 7u);
    EXPECT_EQ(Counts->NotStoredChecksumFailed, 0u);
}

// A device whose mapping and wait requests stay pending and whose waits
// fail once such a request is cancelled, as a Win32 wait that fails
// (WAIT_FAILED) is reported; every other request succeeds at once. It counts
// the buffers given back.
class FailingWaitDevice final : public DeviceHandle {
public:
    explicit FailingWaitDevice(int& Freed) : Freed(Freed) {}
    std::unique_ptr<Request> Send(std::uint32_t Code, const void*, std::size_t, void*, std::size_t) override {
        if (Code != IOCTL_MAP_BUFFER && Code != IOCTL_WAIT_SLOTS) return std::make_unique<EndedRequest>(Completion{0, 0});
        return std::make_unique<Pending>();
    }
    void* AllocateBuffer(std::size_t) override { return &StandIn; }
    void FreeBuffer(void*, std::size_t) override { ++Freed; }

private:
    class Pending final : public Request {
    public:
        std::optional<Completion> Wait(std::chrono::milliseconds) override {
            if (Cancelled) throw Error("WaitForSingleObject", "WAIT_FAILED");
            return std::nullopt;
        }
        void Cancel() override { Cancelled = true; }

    private:
        bool Cancelled = false;
    };

    int& Freed;
    std::uint8_t StandIn = 0;
};

// A stream destroyed with its mapping and a wait outstanding cancels both and
// waits for their end. Waits that fail then are given up, not thrown out of
// the destructor (which would end the process), and the buffer of a mapping
// that was never seen to end is not freed under the driver.
TEST(CaptureStreamTeardown, WaitsThatFailWhileTheStreamIsDestroyedAreGivenUp) {
    int Freed = 0;
    {
        CaptureStream Stream(std::make_unique<FailingWaitDevice>(Freed));
        Stream.Configure(AddressFrameOrder(192, 168, 10, 2), PortFrameOrder(50000), 1536);
        Stream.Map(16);
        EXPECT_FALSE(Stream.WaitForSlots(std::chrono::milliseconds(0)).has_value());
    }
    EXPECT_EQ(Freed, 0);
}

}  // namespace
}  // namespace kestrel::client
