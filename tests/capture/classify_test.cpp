// Which frames belong to a session's stream, with what header and payload
// length, and which of them are withheld from the protocol stack.
#include <cctype>
#include <functional>
#include <string>

#include "tests/capture/capture_fixture.h"

namespace kestrel::test {
namespace {

using machine::MakeIpv4;

// One row of the table: how the ordinary stream frame is altered, and what must come of it.
// HeaderLength counts from the frame's first byte to the payload. DestinationFilter is given in
// frame byte order, and 0 leaves the filter off. The two lengths mean something only when Matched
// is set, because the test does not compare them otherwise.
struct ClassifyCase {
    std::string Name;
    std::function<void(machine::UdpFrame&)> Shape;  // changes the stream frame
    ULONG DestinationFilter = 0;
    bool Matched = false;
    ULONG HeaderLength = 0;
    ULONG PayloadLength = 0;
    bool Consumed = false;
};

// googletest prints a failing parameter through this operator, so a failure shows the row's name
// instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& Out, const ClassifyCase& Case) { return Out << Case.Name; }

// Builds a row that must match. Consumed defaults to true, so the multicast rows have to pass
// false: such frames are stored but still go up to the protocol stack.
ClassifyCase Match(std::string Name, std::function<void(machine::UdpFrame&)> Shape, ULONG HeaderLength,
                   ULONG PayloadLength, bool Consumed = true, ULONG DestinationFilter = 0) {
    return {std::move(Name), std::move(Shape), DestinationFilter, true, HeaderLength, PayloadLength, Consumed};
}

// Builds a row that must not match. The zero lengths are fillers, and Consumed is false because a
// frame outside the stream must reach the protocol stack.
ClassifyCase NoMatch(std::string Name, std::function<void(machine::UdpFrame&)> Shape, ULONG DestinationFilter = 0) {
    return {std::move(Name), std::move(Shape), DestinationFilter, false, 0, 0, false};
}

// The address is captured by value because the lambda is kept in the table long after this
// function's parameter is gone.
auto DestinationIs(machine::Ipv4Address Address) {
    return [Address](machine::UdpFrame& F) { F.DestinationAddress = Address; };
}

const ClassifyCase ClassifyCases[] = {
    Match("Ihl5UdpLength108", [](machine::UdpFrame&) {}, 42, 100),
    Match("Ihl7", [](machine::UdpFrame& F) { F.Ihl = 7; }, 50, 100),
    NoMatch("Ihl8", [](machine::UdpFrame& F) { F.Ihl = 8; }),
    NoMatch("UdpLength11", [](machine::UdpFrame& F) { F.UdpLength = 11; }),
    Match("UdpLength12", [](machine::UdpFrame& F) { F.UdpLength = 12; }, 42, 4),
    Match("UdpLengthBeyondTheFrame", [](machine::UdpFrame& F) { F.UdpLength = 1480; }, 42, 1472),
    NoMatch("VlanTagged", [](machine::UdpFrame& F) { F.VlanId = 5; }),
    NoMatch("FromTheControlPort3956", [](machine::UdpFrame& F) { F.SourcePort = 3956; }),
    Match("FromPort3957", [](machine::UdpFrame& F) { F.SourcePort = 3957; }, 42, 100),
    NoMatch("OtherSource", [](machine::UdpFrame& F) { F.SourceAddress = MakeIpv4(192, 168, 10, 3); }),
    NoMatch("OtherPort", [](machine::UdpFrame& F) { F.DestinationPort = StreamUdpPort + 1; }),
    // The port as a byte-swapped value would read: ports are compared as their frame bytes.
    NoMatch("PortBytesSwapped", [](machine::UdpFrame& F) { F.DestinationPort = 0x50C3; }),
    NoMatch("Tcp", [](machine::UdpFrame& F) { F.Protocol = 6; }),
    NoMatch("NotIpv4", [](machine::UdpFrame& F) { F.EtherType = 0x86DD; }),
    Match("FilterOffAnyDestination", DestinationIs(MakeIpv4(10, 1, 2, 3)), 42, 100),
    Match("FilterOnSameDestination", DestinationIs(MakeIpv4(10, 1, 2, 3)), 42, 100, true,
          MakeIpv4(10, 1, 2, 3).FrameOrder()),
    NoMatch("FilterOnOtherDestination", DestinationIs(MakeIpv4(10, 1, 2, 4)), MakeIpv4(10, 1, 2, 3).FrameOrder()),
    Match("To223.255.255.255IsUnicast", DestinationIs(MakeIpv4(223, 255, 255, 255)), 42, 100, true),
    Match("To224.0.0.0IsMulticast", DestinationIs(MakeIpv4(224, 0, 0, 0)), 42, 100, false),
    Match("To239.255.255.255IsMulticast", DestinationIs(MakeIpv4(239, 255, 255, 255)), 42, 100, false),
    Match("To240.0.0.0IsConsumed", DestinationIs(MakeIpv4(240, 0, 0, 0)), 42, 100, true),
    Match("To255.255.255.255IsConsumed", DestinationIs(MakeIpv4(255, 255, 255, 255)), 42, 100, true),
    Match("MulticastWithFilterOn", DestinationIs(MakeIpv4(239, 1, 2, 3)), 42, 100, false,
          MakeIpv4(239, 1, 2, 3).FrameOrder()),
};

class ClassifyTest : public CaptureTest, public testing::WithParamInterface<ClassifyCase> {};

// Checks each row twice: first by calling the two classifying functions directly, which exposes
// the lengths, then by feeding the same bytes through the receive path, which shows consumption
// and storage.
TEST_P(ClassifyTest, MatchesAndConsumesAsItShould) {
    const ClassifyCase& Case = GetParam();
    machine::UdpFrame Frame = StreamFrame(100);
    // The shape must be applied before Build, which turns the fields into the bytes that are
    // tested.
    Case.Shape(Frame);
    std::vector<std::uint8_t> Bytes = Frame.Build();
    // With fewer than 50 bytes the header view itself would fail, and a refusal would say nothing
    // about the row's own change.
    ASSERT_GE(Bytes.size(), 50u);

    CaptureSession* Session = Open();
    Configure(Session, 2048, false, Case.DestinationFilter);
    Map(Session, 4 * 2048);

    // Classified as the receive path does: the headers read once, then
    // compared with the session's stream.
    StreamHeaders Headers{};
    // The order matters: the comparison runs only on headers that the read has accepted and filled
    // in.
    bool Matched = ReadStreamHeaders(Bytes.data(), static_cast<ULONG>(Bytes.size()), &Headers) &&
                   HeadersMatchStream(Session, &Headers);
    EXPECT_EQ(Matched, Case.Matched);
    if (Case.Matched) {
        EXPECT_EQ(Headers.HeaderLength, Case.HeaderLength);
        EXPECT_EQ(Headers.PayloadLength, Case.PayloadLength);
    }

    EXPECT_EQ(Feed(Bytes), Case.Consumed);
    // A matched frame whose payload lies within it is stored; nothing else is.
    bool Stored = Case.Matched && Case.HeaderLength + Case.PayloadLength <= Bytes.size();
    // UdpLengthBeyondTheFrame is the row that parts consuming from storing: 42 + 1472 = 1514
    // exceeds the 142 bytes present, so the frame is withheld from the stack yet the write index
    // stays 0.
    EXPECT_EQ(Ring(Session).WriteIndex, Stored ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, ClassifyTest, testing::ValuesIn(ClassifyCases),
                         [](const testing::TestParamInfo<ClassifyCase>& Info) {
                             std::string Name;
                             for (char C : Info.param.Name) Name += std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
                             return Name;
                         });

using CaptureWalkTest = CaptureTest;

TEST_F(CaptureWalkTest, WithNoHandleOpenNothingIsConsumedOrAllocated) {
    std::uint64_t Allocations = emu::PoolAllocationsMade();
    EXPECT_FALSE(Feed(StreamFrame(100)));
    machine::UdpFrame Anything = StreamFrame(100);
    Anything.SourceAddress = MakeIpv4(0, 0, 0, 0);
    Anything.DestinationPort = 0;
    EXPECT_FALSE(Feed(Anything));
    EXPECT_EQ(emu::PoolAllocationsMade(), Allocations);
}

TEST_F(CaptureWalkTest, ANeverConfiguredSessionTakesUnicastFrom0000ToPort0WithoutStoringIt) {
    CaptureSession* Session = Open();
    machine::UdpFrame Frame = StreamFrame(100);
    Frame.SourceAddress = MakeIpv4(0, 0, 0, 0);
    Frame.DestinationPort = 0;
    EXPECT_TRUE(Feed(Frame));
    EXPECT_EQ(Ring(Session), (RingIndices{0, 0, 0, 0}));

    // From here one condition at a time is broken. The source port is put back to an ordinary one
    // before the UDP length is shortened, so that the second refusal can come only from the
    // length.
    Frame.SourcePort = 3956;
    EXPECT_FALSE(Feed(Frame));
    Frame.SourcePort = 20202;
    Frame.UdpLength = 11;
    EXPECT_FALSE(Feed(Frame));
    EXPECT_FALSE(Feed(StreamFrame(100)));  // the camera's stream is not described by it
}

// Headers that NDIS cannot give in one piece are not examined, so such a
// frame goes up even when it belongs to the stream.
TEST_F(CaptureWalkTest, AFrameWhoseFirst50BytesAreSplitIsPassedUp) {
    CaptureSession* Session = Open();
    Configure(Session, 2048);
    Map(Session, 4 * 2048);
    std::vector<std::uint8_t> Bytes = StreamFrame(100).Build();
    // The cuts fall inside the Ethernet header, right after it, between the IPv4 source and
    // destination addresses, and before the last of the 50 bytes.
    for (std::size_t SplitAt : {1u, 14u, 30u, 49u}) {
        SCOPED_TRACE(testing::Message() << "split at " << SplitAt);
        EXPECT_FALSE(Feed(Bytes, machine::SplitAt(Bytes.size(), {SplitAt})));
        EXPECT_EQ(Ring(Session).WriteIndex, 0u);
    }
    // A first piece of exactly 50 bytes is enough, even though the rest of the payload lies in the
    // second piece.
    EXPECT_TRUE(Feed(Bytes, machine::SplitAt(Bytes.size(), {50})));
    EXPECT_EQ(Ring(Session).WriteIndex, 1u);
}

TEST_F(CaptureWalkTest, UnicastGoesToTheOldestSessionOnlyAndMulticastToEvery) {
    CaptureSession* Older = Open();
    Open();  // never configured: describes another stream
    CaptureSession* Newer = Open();
    Configure(Older, 256);
    Configure(Newer, 256);
    Map(Older, 4 * 256);
    Map(Newer, 4 * 256);
    // The older session takes the unicast frame and the walk goes no further, so the newer one
    // stays empty although it describes the same stream.
    EXPECT_TRUE(Feed(StreamFrame(100, 1)));
    EXPECT_EQ(Ring(Older).WriteIndex, 1u);
    EXPECT_EQ(Ring(Newer).WriteIndex, 0u);

    machine::UdpFrame Multicast = StreamFrame(100, 2);
    Multicast.DestinationAddress = MakeIpv4(239, 0, 0, 7);
    EXPECT_FALSE(Feed(Multicast));
    EXPECT_EQ(Ring(Older).WriteIndex, 2u);
    EXPECT_EQ(Ring(Newer).WriteIndex, 1u);
    std::vector<std::uint8_t> Payload = machine::PatternPayload(100, 2);
    // The same multicast frame lies at different indices, because the older ring already held the
    // unicast frame: slot 1 there, slot 0 in the newer ring. The payload starts after the
    // four-byte length word.
    EXPECT_TRUE(std::equal(Payload.begin(), Payload.end(), Slot(Older, 1).begin() + 4));
    EXPECT_TRUE(std::equal(Payload.begin(), Payload.end(), Slot(Newer, 0).begin() + 4));
}

}  // namespace
}  // namespace kestrel::test
