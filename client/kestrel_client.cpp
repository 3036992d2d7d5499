#include "client/kestrel_client.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "client/win32_results.h"

namespace kestrel::client {
namespace {

constexpr std::uint32_t StatusSuccess = 0x00000000;
constexpr std::uint32_t StatusCancelled = 0xC0000120;
constexpr std::uint32_t StatusInsufficientResources = 0xC000009A;
constexpr std::chrono::milliseconds CancelGrace{10000};
// How often a wait for slots looks whether the mapping is still there: the
// wait request itself is not answered when the mapping ends.
constexpr std::chrono::milliseconds LeaseCheckInterval{100};

bool IsWin32ErrorStatus(std::uint32_t Status) { return (Status & 0xFFFF0000u) == Win32ErrorStatus(0); }

std::string CompletionText(const Completion& Done) {
    if (Done.Win32Error == 0 || IsWin32ErrorStatus(Done.Status)) {
        return Done.Win32Error != 0 ? Win32ErrorText(Done.Win32Error) : StatusText(Done.Status);
    }
    // One of the driver's statuses, recovered from the error Windows made of it.
    return StatusText(Done.Status) + ", reported by Windows as " + Win32ErrorText(Done.Win32Error);
}

std::string LostMappingText(const Completion& Final) {
    std::string Text = "the mapping ended with " + CompletionText(Final) +
                       "; the driver stores nothing of the stream until a buffer is mapped again";
    if (Final.Status == StatusCancelled) {
        Text += " (the mapping request was cancelled without Unmap: Windows cancels the requests a thread leaves "
                "pending when it exits, so map from a thread that lives as long as the capture)";
    }
    return Text;
}

// Why a mapping request for a ring this stream does not hold already was
// refused for lack of resources: the driver could not map the ring into
// system space, which on 32-bit Windows all drivers' mappings share.
std::string RingNotMappedText(std::size_t Length) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    return "the ring of " + std::to_string((Length + MiB - 1) / MiB) +
           " MB could not be mapped into system space; use a smaller ring";
}

// Bytes are widened before shifting because a promoted signed int could overflow at the top byte.
// Reading bytewise needs no alignment: 34 12 00 00 in hex gives 0x1234, or 4660.
std::uint32_t ReadLittleEndian32(const std::uint8_t* Bytes) {
    return static_cast<std::uint32_t>(Bytes[0]) | (static_cast<std::uint32_t>(Bytes[1]) << 8) |
           (static_cast<std::uint32_t>(Bytes[2]) << 16) | (static_cast<std::uint32_t>(Bytes[3]) << 24);
}

// Cancels a request and waits for its end; returns its completion.
std::optional<Completion> CancelAndWait(Request& Pending) {
    // Cancelling only asks. An empty result means the request was still pending after the grace
    // period, so its memory may still be in use.
    Pending.Cancel();
    return Pending.Wait(CancelGrace);
}

}  // namespace

bool WaitInPieces(std::chrono::milliseconds Timeout, std::chrono::milliseconds Piece,
                  const std::function<bool(std::chrono::milliseconds)>& WaitOnce) {
    using std::chrono::milliseconds;
    if (Piece <= milliseconds::zero()) Piece = milliseconds(1);
    if (Timeout == milliseconds::max()) {
        for (;;) {
            if (WaitOnce(Piece)) return true;
        }
    }
    milliseconds Remaining = Timeout < milliseconds::zero() ? milliseconds::zero() : Timeout;
    for (;;) {
        const milliseconds Next = Remaining < Piece ? Remaining : Piece;
        if (WaitOnce(Next)) return true;
        Remaining -= Next;
        if (Remaining <= milliseconds::zero()) return false;
    }
}

std::uint32_t RequestLength(std::uint32_t Code, std::uint64_t Length) {
    // 4294967295 passes; 4294967296 would become 0 in the cast below.
    if (Length > MaxRequestLength) {
        throw Error(RequestName(Code), "a buffer of " + std::to_string(Length) +
                                           " bytes is more than one request can describe (a 32-bit DWORD length: at "
                                           "most " + std::to_string(MaxRequestLength) + " bytes)");
    }
    return static_cast<std::uint32_t>(Length);
}

// Widening one factor first keeps the product exact: 65536 slots of 65536 bytes make 4294967296,
// which is refused, where 32-bit arithmetic would give 0.
std::size_t RingLength(std::uint32_t SlotCount, std::uint32_t SlotSize) {
    const std::uint64_t Length = std::uint64_t{SlotCount} * SlotSize;  // at most (2^32 - 1)^2: no wrap
    const std::string Ring = "a ring of " + std::to_string(SlotCount) + " slots of " + std::to_string(SlotSize) +
                             " bytes (" + std::to_string(Length) + " bytes)";
    if (Length > MaxRequestLength) {
        throw Error("IOCTL_MAP_BUFFER", Ring + " is more than one request can describe (a 32-bit DWORD length: at most " +
                                            std::to_string(MaxRequestLength) + " bytes)");
    }
    // Matters only to a 32-bit process: a 3 GB ring fits a DWORD length but exceeds PTRDIFF_MAX
    // there. In a 64-bit process the check above is the stricter one.
    if (Length > MaxAddressableLength) {
        throw Error("IOCTL_MAP_BUFFER", Ring + " is more than this " + std::to_string(sizeof(void*) * 8) +
                                            "-bit process can address as one buffer (at most " +
                                            std::to_string(MaxAddressableLength) + " bytes)");
    }
    return static_cast<std::size_t>(Length);
}

std::string StatusText(std::uint32_t Status) {
    const char* Name = nullptr;
    switch (Status) {
    case 0x00000000: Name = "STATUS_SUCCESS"; break;
    case 0x00000103: Name = "STATUS_PENDING"; break;
    case 0xC0000001: Name = "STATUS_UNSUCCESSFUL"; break;
    case 0xC000000D: Name = "STATUS_INVALID_PARAMETER"; break;
    case 0xC0000010: Name = "STATUS_INVALID_DEVICE_REQUEST"; break;
    case 0xC0000022: Name = "STATUS_ACCESS_DENIED"; break;
    case 0xC0000023: Name = "STATUS_BUFFER_TOO_SMALL"; break;
    case 0xC000009A: Name = "STATUS_INSUFFICIENT_RESOURCES"; break;
    case 0xC0000120: Name = "STATUS_CANCELLED"; break;
    case 0xC0000034: Name = "STATUS_OBJECT_NAME_NOT_FOUND"; break;
    default: break;
    }
    if (!Name && IsWin32ErrorStatus(Status)) return Win32ErrorText(Status & 0xFFFFu);
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%08X", Status);
    return Name ? std::string(Name) + " (" + Hex + ")" : std::string("status ") + Hex;
}

std::string RequestName(std::uint32_t Code) {
    switch (Code) {
    case IOCTL_STREAM_CONFIGURE: return "IOCTL_STREAM_CONFIGURE";
    case IOCTL_QUERY_VERSION: return "IOCTL_QUERY_VERSION";
    case IOCTL_MAP_BUFFER: return "IOCTL_MAP_BUFFER";
    case IOCTL_WAIT_SLOTS: return "IOCTL_WAIT_SLOTS";
    case IOCTL_STREAM_OPTION: return "IOCTL_STREAM_OPTION";
    case IOCTL_QUERY_STATISTICS: return "IOCTL_QUERY_STATISTICS";
    default: {
        char Hex[32];
        std::snprintf(Hex, sizeof Hex, "control code 0x%08X", Code);
        return Hex;
    }
    }
}

Error::Error(const std::string& Request, std::uint32_t Status)
    : std::runtime_error(Request + " failed: " + StatusText(Status)), StatusValue(Status) {}

Error::Error(const std::string& Request, const Completion& Done)
    : std::runtime_error(Request + " failed: " + CompletionText(Done)),
      StatusValue(Done.Status),
      Win32ErrorValue(Done.Win32Error) {}

Error::Error(const std::string& Request, const std::string& Problem, std::uint32_t Status)
    : std::runtime_error(Request + " failed: " + Problem), StatusValue(Status) {}

Error::Error(const std::string& Request, const std::string& Problem, const Completion& Done)
    : std::runtime_error(Request + " failed: " + Problem + " (" + CompletionText(Done) + ")"),
      StatusValue(Done.Status),
      Win32ErrorValue(Done.Win32Error) {}

MappingLost::MappingLost(const Completion& Final)
    : Error("IOCTL_MAP_BUFFER", LostMappingText(Final), Final.Status) {}

SlotBatch::SlotBatch(const std::uint8_t* Buffer, std::uint32_t SlotSize, std::uint32_t SlotCount, SlotMode Mode,
                     SlotRange Range)
    : Buffer(Buffer), SlotSize(SlotSize), SlotCount(SlotCount), Mode(Mode), Range(Range) {}

// With 8 slots, start 6 and end 2, (2 + 8 - 6) % 8 gives 4: slots 6, 7, 0 and 1. Equal indices
// mean an empty batch, so a batch holds at most SlotCount - 1 slots.
std::uint32_t SlotBatch::Count() const {
    if (SlotCount == 0) return 0;
    // Indices below SlotCount; an end below the start wraps through slot 0.
    return (Range.EndIndex + SlotCount - Range.StartIndex) % SlotCount;
}

SlotView SlotBatch::operator[](std::uint32_t Position) const {
    // Position 3 from start 6 in a ring of 8 lands on slot 1.
    std::uint32_t Index = (Range.StartIndex + Position) % SlotCount;
    const std::uint8_t* Slot = Buffer + static_cast<std::size_t>(Index) * SlotSize;
    if (Mode == SlotMode::WholeFrame) return SlotView{Index, {Slot, SlotSize}};
    // The length word is read from the slot itself, so it is capped at the room behind the payload
    // offset to keep the view from running into the next slot.
    std::uint32_t Length = ReadLittleEndian32(Slot);
    std::uint32_t Room = SlotSize - KESTREL_PAYLOAD_OFFSET;
    return SlotView{Index, {Slot + KESTREL_PAYLOAD_OFFSET, Length < Room ? Length : Room}};
}

// The handle is declared before both kept requests, so it is destroyed after them.
CaptureStream::CaptureStream(std::unique_ptr<DeviceHandle> Device) : Handle(std::move(Device)) {}

CaptureStream::~CaptureStream() {
    // A destructor has nobody to report to, and an exception leaving it would
    // end the process: a wait that fails here (a failed Win32 wait is an
    // error) is given up, as is an Unmap that fails. Unmap frees the buffer
    // only once the mapping request has ended, so a buffer the driver may
    // still write is left to it, not freed under it.
    try {
        if (PendingWait) CancelAndWait(*PendingWait);
    } catch (...) {
    }
    PendingWait.reset();
    if (Lease) {
        try {
            Unmap();
        } catch (...) {
        }
    }
}

Completion CaptureStream::Call(std::uint32_t Code, const void* Input, std::size_t InputLength, void* Output,
                               std::size_t OutputLength) {
    std::unique_ptr<Request> Sent = Handle->Send(Code, Input, InputLength, Output, OutputLength);
    std::optional<Completion> Done = Sent->Wait(std::chrono::milliseconds::max());
    if (!Done) throw Error(RequestName(Code), "no completion");
    if (Done->Status != StatusSuccess) throw Error(RequestName(Code), *Done);
    return *Done;
}

DriverVersion CaptureStream::QueryVersion() {
    DriverVersion Version{};
    Completion Done = Call(IOCTL_QUERY_VERSION, nullptr, 0, &Version, sizeof Version);
    // Success alone does not show that the whole structure was filled in.
    if (Done.Information != sizeof Version) throw Error("IOCTL_QUERY_VERSION", "short answer");
    return Version;
}

std::optional<StreamStatistics> CaptureStream::QueryStatistics() {
    StreamStatistics Counts{};
    Completion Done = Call(IOCTL_QUERY_STATISTICS, nullptr, 0, &Counts, sizeof Counts);
    if (Done.Information == 0) return std::nullopt;
    // Every driver that counts writes at least the first version's record,
    // and says in its Length how much it wrote.
    if (Done.Information < KESTREL_STATISTICS_FIRST_LENGTH || Done.Information > sizeof Counts ||
        Counts.Length != Done.Information) {
        throw Error("IOCTL_QUERY_STATISTICS", "an answer of " + std::to_string(Done.Information) +
                                                  " bytes with a record of " + std::to_string(Counts.Length) +
                                                  " bytes");
    }
    return Counts;
}

void CaptureStream::Configure(std::uint32_t SourceAddress, std::uint16_t StreamPort, std::uint32_t NewSlotSize) {
    StreamConfiguration Configuration{SourceAddress, StreamPort, 0, NewSlotSize};
    Call(IOCTL_STREAM_CONFIGURE, &Configuration, sizeof Configuration, nullptr, 0);
    // Stored only after the driver accepted it, so a refused configuration leaves the old size for
    // Map and Batch.
    SlotSize = NewSlotSize;
}

void CaptureStream::SetWholeFrames() {
    StreamOption Option{OPTION_RAW_FRAMES, 0};
    Call(IOCTL_STREAM_OPTION, &Option, sizeof Option, nullptr, 0);
    // Batches copy the mode when built, so this affects only later ones.
    Mode = SlotMode::WholeFrame;
}

void CaptureStream::SetDestinationFilter(std::uint32_t DestinationAddress) {
    StreamOption Option{OPTION_DESTINATION_FILTER, DestinationAddress};
    Call(IOCTL_STREAM_OPTION, &Option, sizeof Option, nullptr, 0);
}

void CaptureStream::Map(std::uint32_t NewSlotCount) {
    if (Lease) throw Error("IOCTL_MAP_BUFFER", "a buffer is already mapped on this handle");
    const std::size_t Length = RingLength(NewSlotCount, SlotSize);
    auto* Base = static_cast<std::uint8_t*>(Handle->AllocateBuffer(Length));
    std::unique_ptr<Request> Sent;
    try {
        Sent = Handle->Send(IOCTL_MAP_BUFFER, nullptr, 0, Base, Length);
    } catch (...) {
        Handle->FreeBuffer(Base, Length);  // no request was built, so the driver never saw the buffer
        throw;
    }
    // A kept mapping request stays pending; one that has already ended was refused.
    if (std::optional<Completion> Refused = Sent->Wait(std::chrono::milliseconds(0))) {
        Handle->FreeBuffer(Base, Length);
        // This stream holds no mapping (see above), so the lack is of system
        // space for the ring: say so, and what to do.
        if (Refused->Status == StatusInsufficientResources) {
            throw Error("IOCTL_MAP_BUFFER", RingNotMappedText(Length), *Refused);
        }
        throw Error("IOCTL_MAP_BUFFER", *Refused);
    }
    Lease = std::move(Sent);
    BufferBase = Base;
    BufferLength = Length;
    SlotCount = NewSlotCount;
}

void CaptureStream::Unmap() {
    if (!Lease) return;
    std::optional<Completion> Done = CancelAndWait(*Lease);
    if (!Done) {
        // The driver still holds the buffer; freeing it now would hand it
        // memory it may write. Keep both and report.
        throw Error("IOCTL_MAP_BUFFER", "the mapping request did not end after its cancellation");
    }
    Lease.reset();
    Handle->FreeBuffer(BufferBase, BufferLength);
    BufferBase = nullptr;
    BufferLength = 0;
    SlotCount = 0;
    if (Done->Status != StatusCancelled) throw Error("IOCTL_MAP_BUFFER", *Done);
}

std::optional<Completion> CaptureStream::LeaseEnded() {
    if (!Lease) return std::nullopt;
    return Lease->Wait(std::chrono::milliseconds(0));
}

void CaptureStream::ReportLostMapping(const Completion& Final) {
    // The driver keeps a queued wait request across the end of a mapping and
    // would answer it from the next one: take it back before the buffer goes.
    if (PendingWait) {
        CancelAndWait(*PendingWait);
        PendingWait.reset();
    }
    Lease.reset();
    Handle->FreeBuffer(BufferBase, BufferLength);
    BufferBase = nullptr;
    BufferLength = 0;
    SlotCount = 0;
    throw MappingLost(Final);
}

std::unique_ptr<Request> CaptureStream::SendWait(SlotRange* Answer) {
    return Handle->Send(IOCTL_WAIT_SLOTS, nullptr, 0, Answer, sizeof *Answer);
}

SlotBatch CaptureStream::Batch(const SlotRange& Range) const {
    // The batch points into the mapped buffer without copying, so it must not be read after Unmap.
    return SlotBatch(BufferBase, SlotSize, SlotCount, Mode, Range);
}

std::optional<SlotBatch> CaptureStream::WaitForSlots(std::chrono::milliseconds Timeout) {
    if (!PendingWait) {
        // With no wait outstanding nothing filled can be left to hand out.
        if (std::optional<Completion> Final = LeaseEnded()) ReportLostMapping(*Final);
        PendingWait = SendWait(&PendingAnswer);
    }
    // Without a mapping there is no lease to watch: one long wait.
    const std::chrono::milliseconds Piece = Lease ? LeaseCheckInterval : LongestWaitPiece;
    std::optional<Completion> Done;
    std::optional<Completion> Final;
    WaitInPieces(Timeout, Piece, [&](std::chrono::milliseconds Each) {
        Done = PendingWait->Wait(Each);
        if (Done && Done->Status == StatusCancelled && !(Final = LeaseEnded())) {
            // Cancelled by someone else, most often by the exit of the thread
            // that sent it, with the mapping intact: the driver keeps the
            // filled slots for the next wait request, so nothing is lost.
            PendingWait = SendWait(&PendingAnswer);
            Done.reset();
            return false;
        }
        if (!Done) Final = LeaseEnded();
        return Done.has_value() || Final.has_value();
    });
    if (!Done) {
        if (Final) ReportLostMapping(*Final);
        return std::nullopt;
    }
    PendingWait.reset();
    // An answer that came before the mapping ended names slots of the buffer,
    // which is still ours: handed out, and the loss reported next time.
    if (Done->Status != StatusSuccess) {
        if (std::optional<Completion> Ended = LeaseEnded()) ReportLostMapping(*Ended);
        throw Error("IOCTL_WAIT_SLOTS", *Done);
    }
    if (Done->Information != sizeof(SlotRange)) throw Error("IOCTL_WAIT_SLOTS", "short answer");
    return Batch(PendingAnswer);
}

}  // namespace kestrel::client
