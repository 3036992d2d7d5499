// A stream described anew while its frames arrive on another processor. The
// receive path looks at a session's stream without any lock before it
// classifies under the session's lock; the configure handler changes the
// description under the write hold. Every frame must be judged by the old or
// the new description, never by a mix of the two, and once a configure has
// returned every frame is judged by what it set.
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "tests/support/machine_fixture.h"

namespace kestrel::testing {
namespace {

// Two descriptions that differ in every word of the key, and the four frames
// that can be built from their words: two belong to one description each,
// the other two mix them and belong to none.
struct Description {
    machine::Ipv4Address Source;
    std::uint16_t Port;
};
const Description First{machine::MakeIpv4(192, 168, 10, 2), 50000};
const Description Second{machine::MakeIpv4(10, 0, 0, 7), 50100};

enum Kind : std::uint32_t { OfFirst = 1, OfSecond = 2, FirstSourceSecondPort = 3, SecondSourceFirstPort = 4 };

// The kind rides in the payload's sequence word, above the frame's number.
std::uint32_t SequenceOf(Kind K, std::uint32_t Number) { return (static_cast<std::uint32_t>(K) << 24) | Number; }

std::vector<std::uint8_t> FrameOf(Kind K, std::uint32_t Number, std::size_t PayloadLength) {
    machine::UdpFrame Frame;
    Frame.SourceAddress = (K == OfFirst || K == FirstSourceSecondPort) ? First.Source : Second.Source;
    Frame.DestinationPort = (K == OfFirst || K == SecondSourceFirstPort) ? First.Port : Second.Port;
    Frame.Payload = machine::PatternPayload(PayloadLength, SequenceOf(K, Number));
    return Frame.Build();
}

class ConfigureRaceTest : public MachineTest {
protected:
    static constexpr std::uint32_t SlotSize = 128;
    static constexpr std::size_t PayloadLength = 64;

    void SetUp() override {
        MachineTest::SetUp();
        Adapter();  // bound before any thread indicates through it
    }

    IoResult Describe(Handle File, const Description& D) { return Configure(File, SlotSize, D.Port, D.Source); }

    // Indicates rounds 0 .. Rounds-1 on one thread while another changes the
    // description (Change(n) for the n-th change, FALSE on failure) again and
    // again. The two are kept loosely in step, without serialising them:
    // each change is followed by at least one whole round before the next
    // change starts, so every description is in force, unchanged, for some
    // frames, and the receiver is never more than eight rounds ahead of the
    // changes, so frames keep arriving while changes are under way. Returns
    // the number of changes made; the last one is in force afterwards.
    std::uint32_t Race(std::uint32_t Rounds, const std::function<bool(std::uint32_t)>& Change,
                       const std::function<void(std::uint32_t)>& Round) {
        std::atomic<std::uint32_t> RoundsDone{0};
        std::atomic<std::uint32_t> Changes{0};
        std::atomic<bool> Failed{false};
        std::latch Start(2);
        std::thread Configurer([&] {
            Start.arrive_and_wait();
            while (RoundsDone.load() < Rounds) {
                if (!Change(Changes.load())) Failed = true;
                std::uint32_t Mark = RoundsDone.load();
                Changes.fetch_add(1);
                while (RoundsDone.load() == Mark && Mark < Rounds) std::this_thread::yield();
            }
        });
        std::thread Receiver([&] {
            Start.arrive_and_wait();
            for (std::uint32_t R = 0; R < Rounds; ++R) {
                while (Changes.load() < R / 8) std::this_thread::yield();
                Round(R);
                RoundsDone.fetch_add(1);
            }
        });
        Configurer.join();
        Receiver.join();
        EXPECT_FALSE(Failed.load()) << "a change was refused";
        return Changes.load();
    }
};

TEST_F(ConfigureRaceTest, EveryFrameIsJudgedByTheOldOrTheNewDescriptionNeverByAMix) {
    constexpr std::uint32_t Rounds = 400;
    constexpr std::uint32_t SlotCount = 4 * Rounds + 8;  // never full: every matching frame is stored
    Handle File = Open();
    ASSERT_EQ(Describe(File, First).Status, STATUS_SUCCESS);
    std::uint8_t* Buffer = NewUserBuffer(SlotCount * SlotSize);
    Overlapped Mapping;
    ASSERT_EQ(Map(File, Buffer, SlotCount * SlotSize, Mapping), STATUS_PENDING);

    // Laid out before the start, so the two threads race from the first frame.
    std::vector<std::vector<std::uint8_t>> Round[Rounds];
    for (std::uint32_t R = 0; R < Rounds; ++R) {
        for (Kind K : {OfFirst, OfSecond, FirstSourceSecondPort, SecondSourceFirstPort}) {
            Round[R].push_back(FrameOf(K, R, PayloadLength));
        }
    }

    // Change n sets Second for even n, First for odd n.
    const std::uint32_t Changes = Race(
        Rounds, [&](std::uint32_t N) { return Describe(File, N % 2 == 0 ? Second : First).Status == STATUS_SUCCESS; },
        [&](std::uint32_t R) { Indicate(Round[R]); });
    ASSERT_GT(Changes, 0u);
    const bool SecondInForce = (Changes - 1) % 2 == 0;
    SlotRange Stored = WaitNow(File);
    ASSERT_EQ(Stored.StartIndex, 0u);
    std::map<std::uint32_t, std::uint32_t> StoredOfKind;
    std::set<std::uint32_t> Seen;
    for (std::uint32_t Index = Stored.StartIndex; Index != Stored.EndIndex; ++Index) {
        std::vector<std::uint8_t> Payload = SlotPayload(Buffer, SlotSize, Index);
        ASSERT_EQ(Payload.size(), PayloadLength) << "slot " << Index;
        std::uint32_t Sequence = static_cast<std::uint32_t>(Payload[0]) | static_cast<std::uint32_t>(Payload[1]) << 8 |
                                 static_cast<std::uint32_t>(Payload[2]) << 16 |
                                 static_cast<std::uint32_t>(Payload[3]) << 24;
        // Whole: the bytes of one frame, as sent.
        EXPECT_EQ(Payload, machine::PatternPayload(PayloadLength, Sequence)) << "slot " << Index;
        std::uint32_t K = Sequence >> 24;
        EXPECT_TRUE(K == OfFirst || K == OfSecond) << "slot " << Index << " holds a frame of kind " << K
                                                    << ", which belongs to neither description";
        EXPECT_TRUE(Seen.insert(Sequence).second) << "frame " << Sequence << " stored twice";
        ++StoredOfKind[K];
    }
    // Each description was in force, unchanged, while a whole round arrived.
    EXPECT_GT(StoredOfKind[OfFirst], 0u);
    EXPECT_GT(StoredOfKind[OfSecond], 0u);

    // After the last configure returned: only its own frame is taken.
    Indicate({FrameOf(OfSecond, Rounds, PayloadLength), FrameOf(FirstSourceSecondPort, Rounds, PayloadLength),
              FrameOf(SecondSourceFirstPort, Rounds, PayloadLength), FrameOf(OfFirst, Rounds, PayloadLength)});
    SlotRange After = WaitNow(File);
    ASSERT_EQ(After.StartIndex, Stored.EndIndex);
    ASSERT_EQ(After.EndIndex, Stored.EndIndex + 1);
    EXPECT_EQ(SlotPayload(Buffer, SlotSize, After.StartIndex),
              machine::PatternPayload(PayloadLength, SequenceOf(SecondInForce ? OfSecond : OfFirst, Rounds)));
}

// The same for the destination filter, which the option request sets apart
// from the configure request: frames sent to either destination, the filter
// switched between them. A stored frame went to the destination of a filter
// in force while it arrived.
TEST_F(ConfigureRaceTest, ADestinationFilterChangedDuringTrafficNeverLetsAFrameOfNeitherThrough) {
    constexpr std::uint32_t Rounds = 400;
    constexpr std::uint32_t SlotCount = 3 * Rounds + 8;
    const machine::Ipv4Address Destinations[] = {machine::MakeIpv4(192, 168, 10, 1), machine::MakeIpv4(192, 168, 10, 9),
                                                 machine::MakeIpv4(192, 168, 10, 20)};  // the last is never the filter
    Handle File = Open();
    ASSERT_EQ(Describe(File, First).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetOption(File, OPTION_DESTINATION_FILTER, Destinations[0].FrameOrder()).Status, STATUS_SUCCESS);
    std::uint8_t* Buffer = NewUserBuffer(SlotCount * SlotSize);
    Overlapped Mapping;
    ASSERT_EQ(Map(File, Buffer, SlotCount * SlotSize, Mapping), STATUS_PENDING);

    std::vector<std::vector<std::uint8_t>> Round[Rounds];
    for (std::uint32_t R = 0; R < Rounds; ++R) {
        for (std::uint32_t D = 0; D < 3; ++D) {
            machine::UdpFrame Frame;
            Frame.SourceAddress = First.Source;
            Frame.DestinationAddress = Destinations[D];
            Frame.DestinationPort = First.Port;
            Frame.Payload = machine::PatternPayload(PayloadLength, (D << 24) | R);
            Round[R].push_back(Frame.Build());
        }
    }

    // Change n sets Destinations[1] for even n, Destinations[0] for odd n.
    const std::uint32_t Changes = Race(
        Rounds,
        [&](std::uint32_t N) {
            return SetOption(File, OPTION_DESTINATION_FILTER, Destinations[(N + 1) % 2].FrameOrder()).Status ==
                   STATUS_SUCCESS;
        },
        [&](std::uint32_t R) { Indicate(Round[R]); });
    ASSERT_GT(Changes, 0u);
    const std::uint32_t InForce = Changes % 2;  // the last change, Changes - 1, set Destinations[Changes % 2]

    SlotRange Stored = WaitNow(File);
    std::uint32_t OfDestination[3] = {};
    for (std::uint32_t Index = Stored.StartIndex; Index != Stored.EndIndex; ++Index) {
        std::vector<std::uint8_t> Payload = SlotPayload(Buffer, SlotSize, Index);
        ASSERT_EQ(Payload.size(), PayloadLength) << "slot " << Index;
        std::uint32_t Destination = Payload[3];
        ASSERT_LT(Destination, 3u) << "slot " << Index;
        ++OfDestination[Destination];
    }
    EXPECT_EQ(OfDestination[2], 0u) << "frames to a destination no filter named were stored";
    EXPECT_GT(OfDestination[0], 0u);
    EXPECT_GT(OfDestination[1], 0u);

    // After the last option request returned: only its destination's frame is taken.
    std::vector<std::vector<std::uint8_t>> Last(Round[0].rbegin(), Round[0].rend());
    Indicate(Last);
    SlotRange After = WaitNow(File);
    ASSERT_EQ(After.EndIndex, After.StartIndex + 1);
    EXPECT_EQ(SlotPayload(Buffer, SlotSize, After.StartIndex)[3], InForce);
}

}  // namespace
}  // namespace kestrel::testing
