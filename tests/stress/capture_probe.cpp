#include "tests/stress/capture_probe.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driver/pool_tags.h"
#include "emulation/verifier.h"
#include "include/kestrel.h"
#include "machine/traffic/frames.h"
#include "tests/stress/stream_counts.h"

namespace kestrel::stress {
namespace {

constexpr std::uint32_t SlotSize = 1536;  // holds the payload of every frame of the run
constexpr std::uint32_t SlotCount = 4;
constexpr ULONG BufferLength = SlotSize * SlotCount + 100;
constexpr std::uint32_t FramesPerRun = 14;  // about three laps of the older ring: most frames are stored
// The phases that store nothing, or little: before the mapping, into rings
// that fill (three free slots each), in two pieces without a temporary copy,
// into slots made too small for most payloads.
constexpr std::uint32_t UnmappedFrames = 3;
constexpr std::uint32_t FillingFrames = 6;
constexpr std::uint32_t UncopiedFrames = 3;
constexpr std::uint32_t SmallSlotFrames = 4;
constexpr std::uint32_t SmallSlotSize = 96;
// Frames the NIC found corrupt are some of the stream's frames (KindOf), so
// the stream is sent on, into the full rings, until this many went, or at
// most CorruptSearchFrames frames.
constexpr std::uint32_t CorruptFrames = 2;
constexpr std::uint32_t CorruptSearchFrames = 400;

std::string Hex(std::uint32_t Value) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%08X", Value);
    return Text;
}

}  // namespace

struct CaptureProbe::Ring {
    Ring(std::uint8_t* Buffer, const char* Name) : Buffer(Buffer), Name(Name) {}

    std::uint8_t* Buffer;
    const char* Name;
    machine::Handle File = machine::InvalidHandle;
    machine::Overlapped Mapping;
    NTSTATUS Mapped = STATUS_UNSUCCESSFUL;
    std::uint32_t Next = 0;  // the slot the next stored frame fills

    // The probe's reckoning of the session: what the driver holds, and what
    // it must count. Every field of Expected but Length and Reserved.
    std::uint32_t HeldSlotSize = SlotSize;
    std::uint32_t Held = 1;    // slots the application holds (before the first answer, the last one)
    std::uint32_t Filled = 0;  // stored and not handed out
    bool LastStored = false;   // whether the frame sent last was stored
    StreamStatistics Expected{};
};

namespace {

// What the driver decides for a frame of the stream that reaches a session
// in payload mode, in the order it decides it; true when it is stored.
// CopiesFail: no temporary copy can be had for a frame in two pieces.
// Corrupt: the NIC found its checksum wrong.
bool Reckon(CaptureProbe::Ring& R, const std::vector<std::uint8_t>& Frame, bool Split, bool CopiesFail,
            bool Multicast, bool Corrupt) {
    const std::size_t Udp = 14 + 4 * static_cast<std::size_t>(Frame[14] & 0x0F);
    const std::uint32_t PayloadLength = (static_cast<std::uint32_t>(Frame[Udp + 4]) << 8 | Frame[Udp + 5]) - 8;
    StreamStatistics& E = R.Expected;
    E.FramesReached++;
    if (Multicast) E.MulticastFrames++;
    if (Corrupt) {
        E.NotStoredChecksumFailed++;
    } else if (PayloadLength + KESTREL_PAYLOAD_OFFSET > R.HeldSlotSize) {
        E.NotStoredTooLarge++;
    } else if (Udp + 8 + PayloadLength > Frame.size()) {
        E.NotStoredCutShort++;
    } else if (Split && CopiesFail) {
        E.NotStoredUnobtainable++;
    } else if (R.Mapped != STATUS_PENDING) {
        E.NotStoredUnmapped++;
    } else if (R.Held + R.Filled == SlotCount) {
        E.NotStoredRingFull++;
    } else {
        E.FramesStored++;
        R.Filled++;
        return true;
    }
    return false;
}

}  // namespace

CaptureProbe::CaptureProbe(const StressSettings& Settings, machine::IoManager& Io, StressTraffic& Traffic,
                           std::uint32_t Stream, FailureLog& Failures, RunFigures& Figures)
    : Settings(Settings), Io(Io), Traffic(Traffic), Stream(Stream), Failures(Failures), Figures(Figures) {
    for (std::uint8_t*& Buffer : Buffers) {
        Buffer = static_cast<std::uint8_t*>(machine::IoManager::VirtualAlloc(BufferLength));
    }
}

CaptureProbe::~CaptureProbe() {
    for (std::uint8_t* Buffer : Buffers) machine::IoManager::VirtualFree(Buffer);
}

void CaptureProbe::Fail(const std::string& What) {
    Failures.Add("capture probe " + std::to_string(Runs) + ": " + What);
}

bool CaptureProbe::Open(Ring& Session) {
    machine::IoManager::OpenResult Opened = Io.OpenFile(KESTREL_USER_PATH);
    Figures.Requests++;
    if (Opened.Status != STATUS_SUCCESS) {
        Fail(std::string(Session.Name) + ": open answered " + Hex(Opened.Status));
        return false;
    }
    Session.File = Opened.File;
    if (NTSTATUS Configured = Configure(Session, SlotSize); Configured != STATUS_SUCCESS) {
        Fail(std::string(Session.Name) + ": configure answered " + Hex(Configured));
        return false;
    }
    return true;
}

NTSTATUS CaptureProbe::Configure(const Ring& Session, ULONG SlotBytes) {
    StreamConfiguration Configuration{};
    Configuration.SourceAddress = StreamSourceAddress(Stream).FrameOrder();
    Configuration.StreamPort = client::PortFrameOrder(StreamUdpPort(Stream));
    Configuration.SlotSize = SlotBytes;
    machine::IoResult Configured =
        Io.DeviceIoControl(Session.File, IOCTL_STREAM_CONFIGURE, &Configuration, sizeof(Configuration), nullptr, 0);
    Figures.Requests++;
    return Configured.Status;
}

bool CaptureProbe::Map(Ring& Session) {
    Session.Mapped =
        Io.DeviceIoControl(Session.File, IOCTL_MAP_BUFFER, nullptr, 0, Session.Buffer, BufferLength, Session.Mapping);
    Figures.Requests++;
    if (Session.Mapped != STATUS_PENDING) {
        Fail(std::string(Session.Name) + ": the mapping answered " + Hex(Session.Mapped));
        return false;
    }
    return true;
}

FrameId CaptureProbe::SendAndReckon(Ring& Older, Ring& Younger, bool Split) {
    const FrameId Sent = Traffic.SendOne(Stream, Split);
    const FrameKind Kind = KindOf(Settings.Seed, Sent);
    const std::vector<std::uint8_t> Frame = BuildFrame(Settings.Seed, Sent);
    // Split after the Ethernet header: the headers are examined from a copy
    // of them, and the frame is in pieces.
    const bool Pieces = Split;
    const bool CopiesFail = Split;  // frames are split only while no temporary copy can be had
    Older.LastStored = false;
    Younger.LastStored = false;
    // Every frame of the stream reaches the older session, a corrupt unicast
    // one too (and stops there, as a sound one); a multicast one goes on to
    // the younger as well. Fragments reach neither.
    const bool OfTheStream = Kind == FrameKind::StreamUnicast || Kind == FrameKind::StreamMulticast ||
                             Kind == FrameKind::StreamTruncated || Kind == FrameKind::StreamCorrupt;
    const bool Multicast = Kind == FrameKind::StreamMulticast;
    const bool Corrupt = Kind == FrameKind::StreamCorrupt;
    if (OfTheStream) Older.LastStored = Reckon(Older, Frame, Pieces, CopiesFail, Multicast, Corrupt);
    if (Multicast) Younger.LastStored = Reckon(Younger, Frame, Pieces, CopiesFail, Multicast, Corrupt);
    return Sent;
}

bool CaptureProbe::ExpectAnswer(Ring& Session, FrameId Sent, bool Stored) {
    const std::string What = std::string(Session.Name) + ", frame " + std::to_string(Sent.Counter) + " (" +
                             KindName(KindOf(Settings.Seed, Sent)) + ")";
    SlotRange Range{0xFFFFFFFFu, 0xFFFFFFFFu};
    machine::Overlapped Done;
    NTSTATUS Returned = Io.DeviceIoControl(Session.File, IOCTL_WAIT_SLOTS, nullptr, 0, &Range, sizeof(Range), Done);
    Figures.Requests++;
    if (Returned == STATUS_PENDING) {
        // Nothing was stored: no frame comes now, so only the cancel ends it.
        Io.CancelIoEx(Session.File, &Done);
        std::optional<machine::IoResult> Result = Done.WaitFor(std::chrono::seconds(30));
        if (!Result || Result->Status != STATUS_CANCELLED) {
            Fail(What + ": a wait left waiting did not end as cancelled");
            return false;
        }
        if (Stored) Fail(What + ": the wait was not answered at once, so the frame was not stored");
        return !Stored;
    }
    if (!Stored) {
        Fail(What + ": stored, although an older session on the same stream takes its unicast frames (the wait "
                    "returned " + Hex(Returned) + ")");
        return false;
    }
    if (Returned != STATUS_SUCCESS) {
        Fail(What + ": the wait returned " + Hex(Returned));
        return false;
    }
    Figures.RangesHandedOut++;
    Session.Expected.WaitsAnswered++;
    Session.Expected.SlotsHandedOut += Session.Filled;
    Session.Held = Session.Filled;
    Session.Filled = 0;
    if (Range.StartIndex != Session.Next || Range.EndIndex != (Session.Next + 1) % SlotCount) {
        Fail(What + ": handed out as (" + std::to_string(Range.StartIndex) + ", " + std::to_string(Range.EndIndex) +
             "), expected (" + std::to_string(Session.Next) + ", " + std::to_string((Session.Next + 1) % SlotCount) +
             ")");
        return false;
    }
    SlotContent Content = ReadPayloadSlot(Settings.Seed, Session.Buffer + Session.Next * SlotSize, SlotSize, Stream);
    if (!Content.Frame || Content.Frame->Counter != Sent.Counter) {
        Fail(What + ": slot " + std::to_string(Session.Next) + " holds " +
             (Content.Frame ? "frame " + std::to_string(Content.Frame->Counter) : Content.Problem));
    } else {
        Figures.SlotsChecked++;
    }
    Session.Next = (Session.Next + 1) % SlotCount;
    return true;
}

void CaptureProbe::Close(Ring& Session) {
    if (Session.File == machine::InvalidHandle) return;
    // A pending mapping must be cancelled while its handle is still open.
    if (Session.Mapped == STATUS_PENDING) {
        Io.CancelIoEx(Session.File, &Session.Mapping);
        std::optional<machine::IoResult> Unmapped = Session.Mapping.WaitFor(std::chrono::seconds(30));
        if (!Unmapped || Unmapped->Status != STATUS_CANCELLED) {
            Fail(std::string(Session.Name) + ": the mapping did not end as cancelled");
        }
    }
    Io.CloseHandle(Session.File);
}

void CaptureProbe::CheckCounts(Ring& Session) {
    std::string Problem;
    std::optional<StreamStatistics> Counts = QueryCounts(Io, Session.File, Problem);
    Figures.Requests++;
    if (!Counts) {
        Fail(std::string(Session.Name) + ": " + Problem);
        return;
    }
    // The driver's total is its stored frames plus each reason's count: a
    // frame it forgot to count makes it fall short of what was sent.
    if (Counts->FramesReached != Session.Expected.FramesReached) {
        Fail(std::string(Session.Name) + ": the driver counts " + std::to_string(Counts->FramesReached) +
             " frames of the stream reaching the session (stored and not stored by reason), the probe sent it " +
             std::to_string(Session.Expected.FramesReached));
    }
    StreamStatistics Expected = Session.Expected;
    Expected.Length = Counts->Length;
    Expected.Reserved = Counts->Reserved;
    if (DescribeCounts(*Counts) != DescribeCounts(Expected) || Counts->Reserved != 0) {
        Fail(std::string(Session.Name) + ": the driver counts " + DescribeCounts(*Counts) + "; expected " +
             DescribeCounts(Expected) + ", reserved 0");
    }
}

void CaptureProbe::Run() {
    ++Runs;
    // Nothing may fail now: every frame a slot may hold must be stored.
    emu::ClearFaults();
    Ring Older(Buffers[0], "the older session");
    Ring Younger(Buffers[1], "the younger session");
    bool Going = Open(Older) && Open(Younger);
    // Before the mapping: nothing stored.
    for (std::uint32_t I = 0; Going && I < UnmappedFrames; ++I) SendAndReckon(Older, Younger, false);
    Going = Going && Map(Older) && Map(Younger);
    for (std::uint32_t I = 0; Going && I < FramesPerRun; ++I) {
        const FrameId Sent = SendAndReckon(Older, Younger, false);
        const FrameKind Kind = KindOf(Settings.Seed, Sent);
        if (!CanBeStored(Kind, false)) continue;
        // Unicast frames go to the older session alone, multicast ones to both.
        Going = ExpectAnswer(Older, Sent, Older.LastStored) && ExpectAnswer(Younger, Sent, Younger.LastStored);
    }
    if (Going) {
        // No wait request now: the rings fill.
        for (std::uint32_t I = 0; I < FillingFrames; ++I) SendAndReckon(Older, Younger, false);
        for (std::uint32_t Sent = 0, Corrupt = 0; Corrupt < CorruptFrames && Sent < CorruptSearchFrames; ++Sent) {
            if (KindOf(Settings.Seed, SendAndReckon(Older, Younger, false)) == FrameKind::StreamCorrupt) ++Corrupt;
        }
        emu::FailEveryAllocationWithTag(FRAME_COPY_TAG);
        for (std::uint32_t I = 0; I < UncopiedFrames; ++I) SendAndReckon(Older, Younger, true);
        emu::ClearFaults();
        // Smaller slots, which the mapped buffer holds: accepted.
        if (NTSTATUS Configured = Configure(Older, SmallSlotSize); Configured == STATUS_SUCCESS) {
            Older.HeldSlotSize = SmallSlotSize;
            for (std::uint32_t I = 0; I < SmallSlotFrames; ++I) SendAndReckon(Older, Younger, false);
        } else {
            Fail(std::string(Older.Name) + ": a configuration with smaller slots answered " + Hex(Configured));
        }
        CheckCounts(Older);
        CheckCounts(Younger);
    }
    Close(Older);
    Close(Younger);
}

}  // namespace kestrel::stress
