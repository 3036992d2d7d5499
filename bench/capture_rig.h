// What the per-frame benchmarks drive: the driver's capture side set up the
// way the control device would leave it (sessions opened on the control
// device, their streams described, rings mapped from one large application
// buffer), filter modules as NDIS attaches them, and the frames of a stream
// laid out as a miniport hands them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "bench/bench_miniport.h"
#include "capture/capture.h"
#include "capture/slot_prefetch.h"
#include "filter/filter.h"
#include "machine/ndis/frame_buffer.h"
#include "machine/traffic/frames.h"

namespace kestrel::bench {

// The stream's sender and its default destination port.
inline const machine::Ipv4Address StreamSource = machine::MakeIpv4(192, 168, 10, 2);
inline const machine::Ipv4Address StreamDestination = machine::MakeIpv4(192, 168, 10, 1);
constexpr std::uint16_t StreamPort = 50000;
// Ethernet + IPv4 (no options) + UDP.
constexpr std::size_t HeaderLength = 42;
// Lists carry a frame split here: the headers, then the rest in a second
// piece, as a NIC that splits headers from data hands them over.
constexpr std::size_t SplitOffset = 128;

// Slots rounded up to whole cache lines.
std::uint32_t SlotSizeFor(std::size_t StoredBytes);

// One large application buffer, locked and mapped into system space once
// (as IOCTL_MAP_BUFFER does), every page touched before anything is timed.
// Rings of the benchmarks are laid over parts of it.
class RingMemory {
public:
    static RingMemory& Instance();
    std::uint8_t* System() const { return SystemAddress; }  // what the driver writes through
    const std::uint8_t* User() const { return UserAddress; }  // what the application reads
    std::size_t Length() const { return Bytes; }

private:
    RingMemory();
    std::uint8_t* UserAddress = nullptr;
    std::uint8_t* SystemAddress = nullptr;
    std::size_t Bytes = 0;
};

// A frame of the stream: UDP to Port with PayloadLength bytes of payload.
std::vector<std::uint8_t> StreamFrame(std::size_t PayloadLength, std::uint16_t Port = StreamPort);

// Received frames, each in a list of its own, laid out once and reused: the
// source bytes stay hot in the cache, as a NIC's receive buffers do.
class FrameLists {
public:
    FrameLists(const std::vector<std::uint8_t>& Frame, std::size_t Count, bool Split);
    // The lists chained in order; the receive handler unchains them again.
    PNET_BUFFER_LIST Chain();
    PNET_BUFFER_LIST First() { return Frames.front()->List(); }
    // The first list's frame, from its Ethernet header, where NDIS holds it
    // (a list that is not split).
    const std::uint8_t* FirstFrameBytes();
    std::size_t Count() const { return Frames.size(); }

private:
    std::vector<std::unique_ptr<machine::FrameBuffer>> Frames;
};

// The copy the capture path makes into a slot: the slot's lines asked for
// first, then Bytes from Source at Offset in the slot. The copy limits make
// it too, so that they measure the same copy.
inline void CopyIntoSlot(std::uint8_t* Slot, std::size_t Offset, const std::uint8_t* Source, std::size_t Bytes) {
    PrefetchSlot(Slot, static_cast<ULONG>(Offset + Bytes));
    std::memcpy(Slot + Offset, Source, Bytes);
}

// Plays the application's part in the micro-benchmarks: hands out what was
// filled and gives the previous range back, as a wait answer does, often
// enough that the ring never runs full.
class RingKeeper {
public:
    explicit RingKeeper(CaptureSession* Session);
    // Call once per frame offered; hands out every Period frames.
    void Offered(std::uint64_t Frames = 1) {
        Since += Frames;
        if (Since >= Period) HandOut();
    }
    // Hands out what is filled now; returns the slots stored in total.
    std::uint64_t Finish();

private:
    void HandOut();
    CaptureSession* Session;
    std::uint64_t Period;
    std::uint64_t Since = 0;
    std::uint64_t Stored = 0;
};

// Capture's globals, a control device object, sessions and filter modules.
// One rig at a time; it installs a BenchMiniport as NDIS below the modules.
class CaptureRig {
public:
    CaptureRig();
    ~CaptureRig();  // closes every session
    CaptureRig(const CaptureRig&) = delete;
    CaptureRig& operator=(const CaptureRig&) = delete;

    // A session on a new handle, its stream described, its ring laid over
    // RingLength bytes of the ring memory from RingOffset on (no ring: 0).
    CaptureSession* Open(std::uint16_t Port, std::uint32_t SlotSize, bool WholeFrames, std::size_t RingOffset = 0,
                         std::size_t RingLength = 0);
    // The filter module of adapter Index (made on first use).
    FilterModule* Module(std::size_t Index = 0);

private:
    BenchMiniport Miniport;
    DEVICE_OBJECT Device{};
    std::deque<FILE_OBJECT> Files;
    std::deque<FilterModule> Modules;
};

}  // namespace kestrel::bench
