// The ring the client lends is exactly the ring it says: its length is
// computed in 64 bits, and a ring that one request cannot describe (a 32-bit
// DWORD length) or this process cannot address is refused before any request.
// Memory the machine cannot give is an error, not the end of the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/death_test_style.h"
#include "client/emulated_device.h"
#include "client/kestrel_client.h"
#include "machine/system.h"
#include "tests/support/address_space.h"

namespace kestrel::client {
namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t StatusCancelled = 0xC0000120;
constexpr std::uint32_t StatusInsufficientResources = 0xC000009A;

// A device that records what reaches it and touches no memory: the mapping
// request stays pending (the lease) and every other request succeeds.
class RecordingDevice final : public DeviceHandle {
public:
    struct Calls {
        std::vector<std::size_t> Allocated;
        std::vector<std::size_t> MapLengths;  // output lengths of IOCTL_MAP_BUFFER requests
        std::vector<std::size_t> Freed;
    };

    explicit RecordingDevice(Calls& Seen) : Seen(Seen) {}

    std::unique_ptr<Request> Send(std::uint32_t Code, const void*, std::size_t InputLength, void*,
                                  std::size_t OutputLength) override {
        // The same check a real device layer makes before building a request.
        RequestLength(Code, InputLength);
        RequestLength(Code, OutputLength);
        if (Code == IOCTL_MAP_BUFFER) Seen.MapLengths.push_back(OutputLength);
        return std::make_unique<Lease>(Code == IOCTL_MAP_BUFFER);
    }
    void* AllocateBuffer(std::size_t Length) override {
        Seen.Allocated.push_back(Length);
        return &StandIn;  // never read or written by these tests
    }
    void FreeBuffer(void*, std::size_t Length) override { Seen.Freed.push_back(Length); }

private:
    class Lease final : public Request {
    public:
        explicit Lease(bool Pending) : Pending(Pending) {}
        std::optional<Completion> Wait(std::chrono::milliseconds) override {
            if (Pending) return std::nullopt;
            return Completion{Cancelled ? StatusCancelled : 0u, 0};
        }
        void Cancel() override {
            Cancelled = true;
            Pending = false;
        }

    private:
        bool Pending;
        bool Cancelled = false;
    };

    Calls& Seen;
    std::uint8_t StandIn = 0;
};

struct RingCase {
    const char* Name;
    std::uint32_t Slots;
    std::uint32_t SlotSize;
    std::uint64_t Bytes;  // the true length
};

void PrintTo(const RingCase& Case, std::ostream* Out) {
    *Out << Case.Slots << " slots of " << Case.SlotSize << " bytes";
}

// What a ring of the case becomes in this process: its length, or the limit
// named in its refusal.
std::string Expected(const RingCase& Case) {
    if (Case.Bytes > MaxRequestLength) return "at most 4294967295 bytes";
    if (Case.Bytes > MaxAddressableLength) return "at most " + std::to_string(MaxAddressableLength) + " bytes";
    return "";
}

const RingCase RingCases[] = {
    {"Ordinary", 1024, 9216, 9437184ull},
    // 2 GB - 64 KB: fits any process.
    {"JustBelowTwoGigabytes", 32767, 65536, 2147418112ull},
    // 2 GB: one past what a 32-bit process can address as one buffer.
    {"TwoGigabytes", 32768, 65536, 2147483648ull},
    // The demo's 475953 slots of 9000 bytes: a DWORD holds it, a 32-bit process cannot.
    {"DemosJumboRing", 475953, 9000, 4283577000ull},
    // Exactly the longest length one request describes.
    {"LongestOneRequestDescribes", 65535, 65537, 4294967295ull},
    // One past: cast to 32 bits it was an empty buffer.
    {"OnePastTheDword", 65536, 65536, 4294967296ull},
    // 9 GB: a 32-bit product wrapped to 410065408 bytes.
    {"NineGigabytes", 1000000, 9000, 9000000000ull},
    // The largest product of two 32-bit factors: no wrap in 64 bits either.
    {"LargestFactors", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFE00000001ull},
};

class RingLengthTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingLengthTest, MapLendsTheWholeRingOrRefusesBeforeAnyRequest) {
    const RingCase& Case = GetParam();
    RecordingDevice::Calls Seen;
    CaptureStream Stream(std::make_unique<RecordingDevice>(Seen));
    Stream.Configure(0x0A0A0A0A, PortFrameOrder(50000), Case.SlotSize);

    const std::string Limit = Expected(Case);
    if (Limit.empty()) {
        Stream.Map(Case.Slots);
        EXPECT_TRUE(Stream.Mapped());
        EXPECT_EQ(Seen.Allocated, std::vector<std::size_t>{static_cast<std::size_t>(Case.Bytes)});
        EXPECT_EQ(Seen.MapLengths, std::vector<std::size_t>{static_cast<std::size_t>(Case.Bytes)});
        EXPECT_EQ(Stream.Buffer().size(), Case.Bytes);
        Stream.Unmap();
        EXPECT_EQ(Seen.Freed, std::vector<std::size_t>{static_cast<std::size_t>(Case.Bytes)});
        return;
    }
    try {
        Stream.Map(Case.Slots);
        FAIL() << "a ring of " << Case.Bytes << " bytes was lent";
    } catch (const Error& Refused) {
        EXPECT_THAT(Refused.what(), HasSubstr("IOCTL_MAP_BUFFER failed: a ring of " + std::to_string(Case.Slots) +
                                              " slots of " + std::to_string(Case.SlotSize) + " bytes (" +
                                              std::to_string(Case.Bytes) + " bytes)"));
        EXPECT_THAT(Refused.what(), HasSubstr(Limit));
    }
    EXPECT_FALSE(Stream.Mapped());
    EXPECT_TRUE(Seen.Allocated.empty());
    EXPECT_TRUE(Seen.MapLengths.empty());
}

INSTANTIATE_TEST_SUITE_P(Rings, RingLengthTest, ::testing::ValuesIn(RingCases),
                         [](const ::testing::TestParamInfo<RingCase>& Info) { return std::string(Info.param.Name); });

// The length check both device layers (Win32 and emulated) make before they
// build a request: a DWORD holds the length, or the request is refused.
TEST(RequestLengthTest, ALengthOneRequestCannotDescribeIsRefused) {
    struct Case {
        std::uint64_t Length;
        bool Fits;
    };
    const Case Cases[] = {{0, true}, {16, true}, {0xFFFFFFFFull, true}, {0x100000000ull, false},
                          {0x100000010ull, false}, {~0ull, false}};
    for (const Case& Each : Cases) {
        SCOPED_TRACE(Each.Length);
        if (Each.Fits) {
            EXPECT_EQ(RequestLength(IOCTL_WAIT_SLOTS, Each.Length), static_cast<std::uint32_t>(Each.Length));
            continue;
        }
        try {
            RequestLength(IOCTL_WAIT_SLOTS, Each.Length);
            FAIL() << "accepted";
        } catch (const Error& Refused) {
            EXPECT_THAT(Refused.what(), HasSubstr("IOCTL_WAIT_SLOTS failed: a buffer of " +
                                                  std::to_string(Each.Length) + " bytes is more than one request"));
            EXPECT_THAT(Refused.what(), HasSubstr("at most 4294967295 bytes"));
        }
    }
}

class EmulatedDeviceLimitsTest : public ::testing::Test {
protected:
    machine::System Machine;
    machine::Adapter& Ethernet = Machine.AddEthernetAdapter();

    std::unique_ptr<CaptureStream> Open() {
        return std::make_unique<CaptureStream>(OpenEmulatedDevice(Machine.Io()));
    }
};

// Cast to a ULONG, a 4 GB + 16 output length used to become a 16-byte request
// that the driver took as a wait.
TEST_F(EmulatedDeviceLimitsTest, ALengthBeyondADwordNeverReachesTheDriver) {
    if (sizeof(std::size_t) < 8) GTEST_SKIP() << "a 32-bit size_t cannot hold a length beyond a DWORD";
    auto Stream = Open();
    SlotRange Answer{};
    const std::uint64_t Length = 0x100000010ull;
    try {
        Stream->Device().Send(IOCTL_WAIT_SLOTS, nullptr, 0, &Answer, static_cast<std::size_t>(Length));
        FAIL() << "the request was sent";
    } catch (const Error& Refused) {
        EXPECT_THAT(Refused.what(), HasSubstr("at most 4294967295 bytes"));
    }
    EXPECT_EQ(Machine.Io().PendingRequests(), 0u);
}

// Runs Body in a child whose address space is full but for a small hole;
// the child exits 0 when Body returns true.
template <typename Body>
void InChildWithNoMemoryToGive(Body Check) {
    test::UseDeathTestStyleForThisMachine();
    EXPECT_EXIT(
        {
            bool Passed = Check();
            std::fflush(stderr);
            std::_Exit(Passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

constexpr std::size_t Slack = 16u << 20;
constexpr std::uint32_t RingSlots = 1024;  // of 64 KB: 64 MB, more than the hole
constexpr std::uint32_t RingSlotSize = 65536;

// A device over the emulated one that exhausts the address space right after
// the application's buffer is allocated: the driver's system mapping is what
// cannot be had.
class ExhaustingAfterAllocation final : public DeviceHandle {
public:
    explicit ExhaustingAfterAllocation(std::unique_ptr<DeviceHandle> Inner) : Inner(std::move(Inner)) {}
    std::unique_ptr<Request> Send(std::uint32_t Code, const void* Input, std::size_t InputLength, void* Output,
                                  std::size_t OutputLength) override {
        return Inner->Send(Code, Input, InputLength, Output, OutputLength);
    }
    void* AllocateBuffer(std::size_t Length) override {
        void* Buffer = Inner->AllocateBuffer(Length);
        Exhausted = std::make_unique<test::ExhaustedAddressSpace>(Slack);
        return Buffer;
    }
    void FreeBuffer(void* Buffer, std::size_t Length) override {
        Exhausted.reset();
        Inner->FreeBuffer(Buffer, Length);
    }

private:
    std::unique_ptr<DeviceHandle> Inner;
    std::unique_ptr<test::ExhaustedAddressSpace> Exhausted;
};

TEST_F(EmulatedDeviceLimitsTest, ABufferTheMachineCannotGiveIsAnError) {
    InChildWithNoMemoryToGive([&] {
        auto Stream = Open();
        Stream->Configure(0x0A0A0A0A, PortFrameOrder(50000), RingSlotSize);
        test::ExhaustedAddressSpace Exhausted(Slack);
        try {
            Stream->Map(RingSlots);
        } catch (const Error& Refused) {
            std::fprintf(stderr, "%s\n", Refused.what());
            return std::string(Refused.what()).find("VirtualAlloc failed") != std::string::npos && !Stream->Mapped();
        }
        std::fprintf(stderr, "a 64 MB buffer was had with the address space full\n");
        return false;
    });
}

TEST_F(EmulatedDeviceLimitsTest, ASystemMappingTheMachineCannotGiveFailsTheMappingRequest) {
    InChildWithNoMemoryToGive([&] {
        CaptureStream Stream(std::make_unique<ExhaustingAfterAllocation>(OpenEmulatedDevice(Machine.Io())));
        Stream.Configure(0x0A0A0A0A, PortFrameOrder(50000), RingSlotSize);
        try {
            Stream.Map(RingSlots);
        } catch (const Error& Refused) {
            std::fprintf(stderr, "%s\n", Refused.what());
            return Refused.Status() == StatusInsufficientResources && !Stream.Mapped();
        }
        std::fprintf(stderr, "the driver mapped 64 MB with the address space full\n");
        return false;
    });
}

}  // namespace
}  // namespace kestrel::client
