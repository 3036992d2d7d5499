#include "tests/stress/capture_probe.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "include/kestrel.h"
#include "machine/traffic/frames.h"
#include "platform/emulation/verifier.h"

namespace kestrel::stress {
namespace {

constexpr std::uint32_t SlotSize = 1536;  // holds the payload of every frame of the run
constexpr std::uint32_t SlotCount = 4;
constexpr ULONG BufferLength = SlotSize * SlotCount + 100;
constexpr std::uint32_t FramesPerRun = 14;  // about three laps of the ring: most frames are stored

std::string Hex(std::uint32_t Value) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%08X", Value);
    return Text;
}

}  // namespace

CaptureProbe::CaptureProbe(const StressSettings& Settings, machine::IoManager& Io, StressTraffic& Traffic,
                           std::uint32_t Stream, FailureLog& Failures, RunFigures& Figures)
    : Settings(Settings), Io(Io), Traffic(Traffic), Stream(Stream), Failures(Failures), Figures(Figures) {
    Buffer = static_cast<std::uint8_t*>(machine::IoManager::VirtualAlloc(BufferLength));
}

CaptureProbe::~CaptureProbe() { machine::IoManager::VirtualFree(Buffer); }

void CaptureProbe::Fail(const std::string& What) {
    Failures.Add("capture probe " + std::to_string(Runs) + ": " + What);
}

void CaptureProbe::Run() {
    ++Runs;
    // Nothing may fail now: every storable frame must be stored.
    emu::ClearFaults();
    machine::IoManager::OpenResult Opened = Io.OpenFile(KESTREL_USER_PATH);
    if (Opened.Status != STATUS_SUCCESS) {
        Fail("open answered " + Hex(Opened.Status));
        return;
    }
    StreamConfiguration Configuration{};
    Configuration.SourceAddress = StreamSourceAddress(Stream).FrameOrder();
    Configuration.StreamPort = machine::PortFrameOrder(StreamUdpPort(Stream));
    Configuration.SlotSize = SlotSize;
    machine::IoResult Configured =
        Io.DeviceIoControl(Opened.File, IOCTL_STREAM_CONFIGURE, &Configuration, sizeof(Configuration), nullptr, 0);
    machine::Overlapped Mapping;
    NTSTATUS Mapped = Io.DeviceIoControl(Opened.File, IOCTL_MAP_BUFFER, nullptr, 0, Buffer, BufferLength, Mapping);
    Figures.Requests += 3;
    if (Configured.Status != STATUS_SUCCESS || Mapped != STATUS_PENDING) {
        Fail("configure answered " + Hex(Configured.Status) + " and the mapping " + Hex(Mapped));
    } else {
        std::uint32_t Next = 0;
        for (std::uint32_t I = 0; I < FramesPerRun; ++I) {
            const FrameId Sent = Traffic.SendOne(Stream);
            if (!CanBeStored(KindOf(Settings.Seed, Sent), false)) continue;
            // Stored at once, so the wait is answered at once with that slot alone.
            SlotRange Range{0xFFFFFFFFu, 0xFFFFFFFFu};
            machine::Overlapped Done;
            NTSTATUS Returned =
                Io.DeviceIoControl(Opened.File, IOCTL_WAIT_SLOTS, nullptr, 0, &Range, sizeof(Range), Done);
            Figures.Requests++;
            if (Returned != STATUS_SUCCESS) {
                Fail("the wait after frame " + std::to_string(Sent.Counter) + " (" +
                     KindName(KindOf(Settings.Seed, Sent)) + ") returned " + Hex(Returned) +
                     " instead of being answered at once: the frame was not stored");
                Io.CancelIoEx(Opened.File, &Done);
                Done.WaitFor(std::chrono::seconds(30));
                break;
            }
            Figures.RangesHandedOut++;
            if (Range.StartIndex != Next || Range.EndIndex != (Next + 1) % SlotCount) {
                Fail("frame " + std::to_string(Sent.Counter) + " was handed out as (" + std::to_string(Range.StartIndex) +
                     ", " + std::to_string(Range.EndIndex) + "), expected (" + std::to_string(Next) + ", " +
                     std::to_string((Next + 1) % SlotCount) + ")");
                break;
            }
            SlotContent Content = ReadPayloadSlot(Settings.Seed, Buffer + Next * SlotSize, SlotSize, Stream);
            if (!Content.Frame || Content.Frame->Counter != Sent.Counter) {
                Fail("slot " + std::to_string(Next) + " does not hold frame " + std::to_string(Sent.Counter) + ": " +
                     (Content.Frame ? "it holds frame " + std::to_string(Content.Frame->Counter) : Content.Problem));
            } else {
                Figures.SlotsChecked++;
            }
            Next = (Next + 1) % SlotCount;
        }
    }
    // A pending mapping must be cancelled while its handle is still open.
    if (Mapped == STATUS_PENDING) {
        Io.CancelIoEx(Opened.File, &Mapping);
        std::optional<machine::IoResult> Unmapped = Mapping.WaitFor(std::chrono::seconds(30));
        if (!Unmapped || Unmapped->Status != STATUS_CANCELLED) Fail("the mapping did not end as cancelled");
    }
    Io.CloseHandle(Opened.File);
}

}  // namespace kestrel::stress
