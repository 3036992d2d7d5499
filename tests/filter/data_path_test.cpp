// Data path: received lists are taken one at a time, offered to a real
// capture session, and indicated or returned by themselves; sends, send
// completions, cancellations, status indications and PnP events pass
// through unchanged.
#include <algorithm>
#include <cstring>

#include "tests/filter/filter_fixture.h"

namespace kestrel::test {
namespace {

using machine::NdisCall;
using machine::NdisCallKind;
using machine::ReceiveFrame;

// With a session open, capture asks NDIS for the first bytes of every frame
// it is offered; the verifier keeps the sites of those (fallible) calls.
bool CaptureLookedAtAFrame() {
    auto Sites = emu::SeenCallSites();
    return std::any_of(Sites.begin(), Sites.end(),
                       [](const emu::CallSite& Site) { return Site.Service == emu::FallibleService::DataBuffer; });
}

std::vector<std::uint8_t> PayloadSlot(const std::vector<std::uint8_t>& Frame, std::size_t SlotSize) {
    std::vector<std::uint8_t> Slot(SlotSize, 0);
    ULONG Length = static_cast<ULONG>(Frame.size() - 42);
    std::memcpy(Slot.data(), &Length, 4);
    std::memcpy(Slot.data() + 4, Frame.data() + 42, Length);
    return Slot;
}

class DataPathTest : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        Nic = &BoundAdapter();
        // The protocol keeps what it receives, so that the record of NDIS
        // calls shows the filter's calls alone.
        Nic->Above().HoldReceivedLists(true);
        Ndis.ClearCalls(*Nic);
    }

    void TearDown() override {
        Nic->Above().ReturnHeldLists();
        FilterTest::TearDown();
    }

    machine::Adapter* Nic = nullptr;
};

// Each list goes on by itself, its Next null while it is away. Without the
// resources flag the consumed list is returned; with it, nothing is done with
// that list, and the miniport, which reclaims its lent lists by walking the
// chain it indicated, must find that chain linked as it was.
TEST_F(DataPathTest, ChainOfThreeIsHandledOneListAtATimeWithTheMiddleOneConsumed) {
    CaptureSession* Session = OpenSession(256);
    for (ULONG Flags : {ULONG{0}, ULONG{NDIS_RECEIVE_FLAGS_RESOURCES}}) {
        const bool Lent = Flags != 0;
        SCOPED_TRACE(Lent ? "lent with the resources flag" : "receive flags 0");
        Ndis.ClearCalls(*Nic);
        Nic->Above().ClearReceived();
        machine::ReceiveCounts Before = Nic->Counts();
        ULONG WrittenBefore = WriteIndex(Session);
        std::vector<std::uint8_t> First = OtherFrame(60, 1), Middle = StreamFrame(100, 2), Last = OtherFrame(80, 3);
        emu::ViolationRecorder Recorder;

        auto Lists = Nic->Indicate({First, Middle, Last}, Flags, /*Port=*/5);

        for (const emu::Violation& V : Recorder.Violations()) ADD_FAILURE() << emu::RuleName(V.R) << ": " << V.Detail;
        std::vector<NdisCall> Calls = Ndis.Calls(*Nic);
        ASSERT_EQ(Calls.size(), Lent ? 2u : 3u);
        EXPECT_EQ(Calls.front().Kind, NdisCallKind::IndicateReceive);
        EXPECT_EQ(Calls.front().Lists, std::vector<PNET_BUFFER_LIST>{Lists[0]}) << "one list, its Next null";
        EXPECT_EQ(Calls.front().NumberOfLists, 1u);
        EXPECT_EQ(Calls.front().Port, 5u);
        EXPECT_EQ(Calls.front().Flags, Flags);
        if (!Lent) {
            EXPECT_EQ(Calls[1].Kind, NdisCallKind::ReturnReceive);
            EXPECT_EQ(Calls[1].Lists, std::vector<PNET_BUFFER_LIST>{Lists[1]});
            EXPECT_EQ(Calls[1].Flags, 0u);
        }
        EXPECT_EQ(Calls.back().Kind, NdisCallKind::IndicateReceive);
        EXPECT_EQ(Calls.back().Lists, std::vector<PNET_BUFFER_LIST>{Lists[2]});
        EXPECT_EQ(Calls.back().NumberOfLists, 1u);
        EXPECT_EQ(Calls.back().Port, 5u);
        EXPECT_EQ(Calls.back().Flags, Flags);

        auto Received = Nic->Above().Received();
        ASSERT_EQ(Received.size(), 2u);
        EXPECT_EQ(Received[0].Bytes, First);
        EXPECT_EQ(Received[1].Bytes, Last);
        EXPECT_EQ(WriteIndex(Session), WrittenBefore + 1);
        EXPECT_EQ(Slot(Session, WrittenBefore), PayloadSlot(Middle, 256));

        if (Lent) {
            // Given back linked as indicated, all three taken back at once.
            EXPECT_EQ(Lists[0]->Next, Lists[1]);
            EXPECT_EQ(Lists[1]->Next, Lists[2]);
            EXPECT_EQ(Lists[2]->Next, nullptr);
            EXPECT_EQ(Nic->Counts().Reclaimed - Before.Reclaimed, 3u);
        } else {
            EXPECT_EQ(Nic->Above().ReturnHeldLists(), 2u);
            EXPECT_EQ(Nic->Counts().Returned - Before.Returned, 3u);
        }
        EXPECT_EQ(Nic->Counts().Outstanding, 0u);
    }
}

// Capture reads a 50-byte header view: shorter frames are never offered.
TEST_F(DataPathTest, OnlyFramesOfAtLeastFiftyBytesAreOfferedToCapture) {
    CaptureSession* Session = OpenSession(256);
    struct Case {
        std::size_t PayloadLength;  // after 42 bytes of headers
        bool Offered;
    } Cases[] = {{7, false}, {8, true}, {9, true}};
    for (const Case& C : Cases) {
        std::vector<std::uint8_t> Frame = StreamFrame(C.PayloadLength);
        SCOPED_TRACE(testing::Message() << Frame.size() << "-byte frame of the stream");
        Ndis.ClearCalls(*Nic);
        ULONG WrittenBefore = WriteIndex(Session);
        emu::ForgetCallSites();

        auto Lists = Nic->Indicate({Frame}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);

        EXPECT_EQ(CaptureLookedAtAFrame(), C.Offered);
        auto Calls = Ndis.Calls(*Nic);
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].Kind, C.Offered ? NdisCallKind::ReturnReceive : NdisCallKind::IndicateReceive);
        EXPECT_EQ(Calls[0].Lists, Lists);
        EXPECT_EQ(WriteIndex(Session), WrittenBefore + (C.Offered ? 1 : 0));
    }
}

TEST_F(DataPathTest, ListWithoutNetBufferIsIndicatedWithoutAskingCapture) {
    OpenSession();
    emu::ForgetCallSites();

    auto Lists = Nic->Indicate({ReceiveFrame::WithoutNetBuffer(), StreamFrame()}, 0);

    EXPECT_TRUE(CaptureLookedAtAFrame()) << "the second list was offered";
    auto Calls = Ndis.Calls(*Nic);
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Kind, NdisCallKind::IndicateReceive);
    EXPECT_EQ(Calls[0].Lists, std::vector<PNET_BUFFER_LIST>{Lists[0]});
    EXPECT_EQ(Calls[1].Kind, NdisCallKind::ReturnReceive);
    auto Received = Nic->Above().Received();
    ASSERT_EQ(Received.size(), 1u);
    EXPECT_FALSE(Received[0].HasNetBuffer);

    // Alone, it never reaches capture.
    emu::ForgetCallSites();
    Nic->Indicate({ReceiveFrame::WithoutNetBuffer()}, 0);
    EXPECT_FALSE(CaptureLookedAtAFrame());
}

// Every receive flag goes up unchanged with a list that passes; a consumed
// list goes back with the dispatch-level return flag alone, or not at all
// when the miniport lent it with the resources flag.
TEST_F(DataPathTest, ReceiveFlagsForPassedAndConsumedLists) {
    constexpr ULONG Unknown = NDIS_RECEIVE_FLAGS_SINGLE_ETHER_TYPE | 0x00800000 | 0x80000000;
    const ULONG FlagCases[] = {
        0,
        NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL,
        NDIS_RECEIVE_FLAGS_RESOURCES,
        NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES,
        Unknown,
        Unknown | NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL,
        Unknown | NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES,
    };
    CaptureSession* Session = OpenSession(256, 16);
    for (ULONG Flags : FlagCases) {
        for (bool Consumed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "receive flags 0x" << std::hex << Flags << (Consumed ? " consumed" : " passed"));
            const bool Resources = (Flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
            const KIRQL Irql = (Flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) ? DISPATCH_LEVEL : PASSIVE_LEVEL;
            Ndis.ClearCalls(*Nic);
            Nic->Above().ClearReceived();
            machine::ReceiveCounts Before = Nic->Counts();
            ULONG WrittenBefore = WriteIndex(Session);

            auto Lists = Nic->Indicate({Consumed ? StreamFrame() : OtherFrame()}, Flags, 2);

            auto Calls = Ndis.Calls(*Nic);
            if (!Consumed) {
                ASSERT_EQ(Calls.size(), 1u);
                EXPECT_EQ(Calls[0].Kind, NdisCallKind::IndicateReceive);
                EXPECT_EQ(Calls[0].Flags, Flags);
                EXPECT_EQ(Calls[0].Port, 2u);
                EXPECT_EQ(Calls[0].Irql, Irql);
                ASSERT_EQ(Nic->Above().Received().size(), 1u);
                EXPECT_EQ(Nic->Above().Received()[0].ReceiveFlags, Flags);
                EXPECT_EQ(WriteIndex(Session), WrittenBefore);
            } else if (Resources) {
                EXPECT_TRUE(Calls.empty()) << "neither indicated nor returned";
                EXPECT_EQ(WriteIndex(Session), WrittenBefore + 1);
            } else {
                ASSERT_EQ(Calls.size(), 1u);
                EXPECT_EQ(Calls[0].Kind, NdisCallKind::ReturnReceive);
                EXPECT_EQ(Calls[0].Lists, Lists);
                EXPECT_EQ(Calls[0].Flags,
                          (Flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) ? ULONG{NDIS_RETURN_FLAGS_DISPATCH_LEVEL} : 0u);
                EXPECT_EQ(Calls[0].Irql, Irql);
                EXPECT_EQ(WriteIndex(Session), WrittenBefore + 1);
            }
            machine::ReceiveCounts After = Nic->Counts();
            EXPECT_EQ(After.Reclaimed - Before.Reclaimed, Resources ? 1u : 0u);
            Nic->Above().ReturnHeldLists();
            EXPECT_EQ(Nic->Counts().Outstanding, 0u);
        }
        // Hand the filled slots back so that the ring never fills.
        LOCK_STATE State;
        NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &State);
        ULONG Start, End;
        HandOutSlots(Session, &Start, &End);
        NdisReleaseReadWriteLock(&Session->SessionLock, &State);
    }
}

TEST_F(DataPathTest, MatchingMulticastFrameIsStoredAndStillIndicated) {
    CaptureSession* Session = OpenSession(256);
    machine::UdpFrame Multicast;
    Multicast.SourceAddress = StreamSource;
    Multicast.DestinationAddress = machine::MakeIpv4(239, 1, 2, 3);
    Multicast.DestinationPort = StreamUdpPort;
    Multicast.Payload = machine::PatternPayload(64, 9);
    std::vector<std::uint8_t> Frame = Multicast.Build();

    auto Lists = Nic->Indicate({Frame}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);

    auto Calls = Ndis.Calls(*Nic);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].Kind, NdisCallKind::IndicateReceive);
    EXPECT_EQ(WriteIndex(Session), 1u);
    EXPECT_EQ(Slot(Session, 0), PayloadSlot(Frame, 256));
}

// A module that was paused and restarted captures again.
TEST_F(DataPathTest, CaptureResumesAfterPauseAndRestart) {
    CaptureSession* Session = OpenSession(256);
    Nic->Indicate({StreamFrame(100, 1)}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    ASSERT_EQ(WriteIndex(Session), 1u);

    ASSERT_EQ(Ndis.Pause(*Nic), NDIS_STATUS_SUCCESS);
    Ndis.ClearCalls(*Nic);
    Nic->Indicate({StreamFrame(100, 2), OtherFrame()}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    EXPECT_TRUE(Ndis.Calls(*Nic).empty()) << "a paused module is given nothing";
    EXPECT_EQ(Nic->Counts().Dropped, 2u);
    EXPECT_EQ(WriteIndex(Session), 1u);

    ASSERT_EQ(Ndis.Restart(*Nic, &Ndis.BindRestartAttributes(*Nic)), NDIS_STATUS_SUCCESS);
    std::vector<std::uint8_t> Third = StreamFrame(100, 3);
    Nic->Indicate({Third, OtherFrame()}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    EXPECT_EQ(WriteIndex(Session), 2u);
    EXPECT_EQ(Slot(Session, 1), PayloadSlot(Third, 256));
    auto Calls = Ndis.Calls(*Nic);
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Kind, NdisCallKind::ReturnReceive);
    EXPECT_EQ(Calls[1].Kind, NdisCallKind::IndicateReceive);
}

TEST_F(DataPathTest, NullChainsMakeNoNdisCall) {
    const auto& Handlers = Ndis.Filter().Characteristics;
    NDIS_HANDLE Context = Ndis.ModuleContext(*Nic);
    {
        emu::ScopedIrql Dispatch(DISPATCH_LEVEL);
        Handlers.ReceiveNetBufferListsHandler(Context, nullptr, 0, 0, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        Handlers.SendNetBufferListsCompleteHandler(Context, nullptr, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    }
    EXPECT_TRUE(Ndis.Calls(*Nic).empty());
}

// Sends pass down as they came; their completion comes back one list per
// call, in chain order, each with the flags the miniport gave.
TEST_F(DataPathTest, SendsPassDownAndTheirCompletionComesBackOneListAtATime) {
    struct Case {
        NDIS_STATUS Status;
        bool AtDispatchLevel;
        ULONG ExpectedFlags;
    } Cases[] = {{NDIS_STATUS_SUCCESS, true, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL},
                 {NDIS_STATUS_FAILURE, false, 0}};
    Nic->HoldSends(true);
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "completed at dispatch level: " << C.AtDispatchLevel);
        Ndis.ClearCalls(*Nic);
        std::vector<std::vector<std::uint8_t>> Frames = {OtherFrame(10, 1), OtherFrame(20, 2), OtherFrame(30, 3),
                                                         OtherFrame(40, 4)};
        std::size_t CompletedBefore = Nic->Above().SendCompletions().size();
        std::size_t SentBefore = Nic->Sent().size();

        auto Lists = Nic->Above().Send(Frames, /*Port=*/7, NDIS_SEND_FLAGS_DISPATCH_LEVEL);

        auto Calls = Ndis.Calls(*Nic);
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].Kind, NdisCallKind::Send);
        EXPECT_EQ(Calls[0].Lists, Lists) << "the chain as it was sent";
        EXPECT_EQ(Calls[0].Port, 7u);
        EXPECT_EQ(Calls[0].Flags, ULONG{NDIS_SEND_FLAGS_DISPATCH_LEVEL});
        auto Sent = Nic->Sent();
        ASSERT_EQ(Sent.size(), SentBefore + Frames.size());
        for (std::size_t I = 0; I < Frames.size(); ++I) EXPECT_EQ(Sent[SentBefore + I].Bytes, Frames[I]);

        EXPECT_EQ(Nic->CompleteHeldSends(C.Status, C.AtDispatchLevel), Frames.size());

        Calls = Ndis.Calls(*Nic);
        ASSERT_EQ(Calls.size(), 1 + Frames.size());
        auto Completions = Nic->Above().SendCompletions();
        ASSERT_EQ(Completions.size(), CompletedBefore + Frames.size());
        for (std::size_t I = 0; I < Frames.size(); ++I) {
            EXPECT_EQ(Calls[1 + I].Kind, NdisCallKind::SendComplete);
            EXPECT_EQ(Calls[1 + I].Lists, std::vector<PNET_BUFFER_LIST>{Lists[I]});
            EXPECT_EQ(Calls[1 + I].Flags, C.ExpectedFlags);
            EXPECT_EQ(Completions[CompletedBefore + I].List, Lists[I]);
            EXPECT_EQ(Completions[CompletedBefore + I].Status, C.Status);
        }
        EXPECT_EQ(Nic->Above().SendsOutstanding(), 0u);
    }
}

TEST_F(DataPathTest, CancellationStatusAndDevicePnPPassThroughUnchanged) {
    int CancelTag = 0;
    Nic->Above().CancelSend(&CancelTag);

    NDIS_STATUS_INDICATION Indication{};
    Indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    Indication.StatusCode = static_cast<NDIS_STATUS>(0x40010013);  // media connect
    Nic->IndicateStatus(Indication);

    NET_DEVICE_PNP_EVENT DeviceEvent{};
    DeviceEvent.DevicePnPEvent = NdisDevicePnPEventSurpriseRemoved;
    Ndis.DevicePnPEvent(*Nic, DeviceEvent);

    auto Calls = Ndis.Calls(*Nic);
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_EQ(Calls[0].Kind, NdisCallKind::CancelSend);
    EXPECT_EQ(Calls[0].Object, &CancelTag);
    EXPECT_EQ(Calls[1].Kind, NdisCallKind::Status);
    EXPECT_EQ(Calls[1].Object, &Indication);
    EXPECT_EQ(Calls[2].Kind, NdisCallKind::DevicePnPEvent);
    EXPECT_EQ(Calls[2].Object, &DeviceEvent);
    EXPECT_EQ(Nic->SendCancellations(), std::vector<PVOID>{&CancelTag});
    EXPECT_EQ(Nic->Above().StatusIndications(), std::vector<PNDIS_STATUS_INDICATION>{&Indication});
    EXPECT_EQ(Nic->DevicePnPEvents(), std::vector<PNET_DEVICE_PNP_EVENT>{&DeviceEvent});
}

TEST_F(DataPathTest, NetPnPEventReturnsTheStatusFromAboveUnchanged) {
    const NDIS_STATUS Answers[] = {NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE, NDIS_STATUS_NOT_SUPPORTED,
                                   NDIS_STATUS_RESOURCES, static_cast<NDIS_STATUS>(0xC0231234)};
    for (NDIS_STATUS Answer : Answers) {
        Nic->Above().AnswerNetPnPEvents(Answer);
        NET_PNP_EVENT_NOTIFICATION Event{};
        Event.NetPnPEvent.NetEvent = NetEventSetPower;
        EXPECT_EQ(Ndis.NetPnPEvent(*Nic, Event), Answer);
        ASSERT_FALSE(Nic->Above().NetPnPEvents().empty());
        EXPECT_EQ(Nic->Above().NetPnPEvents().back(), &Event);
    }
}

}  // namespace
}  // namespace kestrel::test
