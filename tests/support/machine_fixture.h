// A test fixture around one simulated machine with the driver loaded, and the
// application's side of the control device: open, describe the stream, map a
// buffer, wait for slots, all through the emulated I/O manager.
//
// Every test ends with the machine's shutdown: the application's requests
// cancelled and handles closed, the driver unloaded, and the verifier's
// teardown check (no pool, request, list or lock left behind).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <memory>
#include <optional>
#include <vector>

#include "include/kestrel.h"
#include "machine/system.h"
#include "machine/traffic/frames.h"
#include "emulation/verifier.h"

namespace kestrel::machine {

// "{status 0xC0000120, information 0}" in test failures.
inline void PrintTo(const IoResult& Result, std::ostream* Out) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "{status 0x%08X, information %llu}", static_cast<unsigned>(Result.Status),
                  static_cast<unsigned long long>(Result.Information));
    *Out << Text;
}

}  // namespace kestrel::machine

namespace kestrel::testing {

using machine::Handle;
using machine::IoResult;
using machine::Overlapped;

// The stream the tests capture, unless they say otherwise.
inline const machine::Ipv4Address StreamSource = machine::MakeIpv4(192, 168, 10, 2);
inline constexpr std::uint16_t StreamPort = 50000;

// A frame of the test stream whose payload identifies it (PatternPayload),
// before it is built: for a test that changes a field of it.
inline machine::UdpFrame StreamUdpFrame(std::uint32_t Sequence, std::size_t PayloadLength = 64,
                                        std::uint16_t Port = StreamPort) {
    machine::UdpFrame Frame;
    Frame.SourceAddress = StreamSource;
    Frame.DestinationPort = Port;
    Frame.Payload = machine::PatternPayload(PayloadLength, Sequence);
    return Frame;
}

// The same frame, built.
inline std::vector<std::uint8_t> StreamFrame(std::uint32_t Sequence, std::size_t PayloadLength = 64,
                                             std::uint16_t Port = StreamPort) {
    return StreamUdpFrame(Sequence, PayloadLength, Port).Build();
}

// The result of a request, waited for at most a generous while: a request
// that never completes fails the test instead of hanging it.
inline IoResult Finish(const Overlapped& Done) {
    std::optional<IoResult> Result = Done.WaitFor(std::chrono::seconds(30));
    if (!Result) {
        ADD_FAILURE() << "the request did not complete";
        return IoResult{STATUS_PENDING, ~ULONG_PTR{0}};
    }
    return *Result;
}

// A wait request with its answer; kept at a fixed address while pending.
struct WaitCall {
    SlotRange Range{0xFFFFFFFFu, 0xFFFFFFFFu};
    Overlapped Done;
};

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { Machine = std::make_unique<machine::System>(); }

    void TearDown() override {
        Io().SetBeforeDispatch(nullptr);
        emu::ClearFaults();
        Machine->Shutdown();
        // Only once every mapping request has completed may the buffers go.
        for (void* Buffer : UserBuffers) {
            machine::IoManager::VirtualFree(Buffer);
        }
        Machine.reset();
    }

    machine::System& System() { return *Machine; }
    machine::IoManager& Io() { return Machine->Io(); }

    machine::Adapter& Adapter() {
        if (StreamAdapter == nullptr) {
            StreamAdapter = &Machine->AddEthernetAdapter();
        }
        return *StreamAdapter;
    }

    // Application memory for a mapping; freed after the machine shut down.
    std::uint8_t* NewUserBuffer(std::size_t Length) {
        void* Buffer = machine::IoManager::VirtualAlloc(Length);
        UserBuffers.push_back(Buffer);
        return static_cast<std::uint8_t*>(Buffer);
    }

    Handle Open() {
        auto Opened = Io().OpenFile(KESTREL_USER_PATH);
        EXPECT_EQ(Opened.Status, STATUS_SUCCESS);
        return Opened.File;
    }

    IoResult Configure(Handle File, std::uint32_t SlotSize, std::uint16_t Port = StreamPort,
                       machine::Ipv4Address Source = StreamSource) {
        StreamConfiguration Configuration{};
        Configuration.SourceAddress = Source.FrameOrder();
        Configuration.StreamPort = client::PortFrameOrder(Port);
        Configuration.SlotSize = SlotSize;
        return Io().DeviceIoControl(File, IOCTL_STREAM_CONFIGURE, &Configuration, sizeof(Configuration), nullptr, 0);
    }

    IoResult SetOption(Handle File, std::uint32_t Selector, std::uint32_t Value) {
        StreamOption Option{Selector, Value};
        return Io().DeviceIoControl(File, IOCTL_STREAM_OPTION, &Option, sizeof(Option), nullptr, 0);
    }

    NTSTATUS Map(Handle File, void* Buffer, ULONG Length, Overlapped& Done) {
        return Io().DeviceIoControl(File, IOCTL_MAP_BUFFER, nullptr, 0, Buffer, Length, Done);
    }

    NTSTATUS Wait(Handle File, WaitCall& Call) {
        return Io().DeviceIoControl(File, IOCTL_WAIT_SLOTS, nullptr, 0, &Call.Range, sizeof(Call.Range), Call.Done);
    }

    // A wait expected to be answered at once.
    SlotRange WaitNow(Handle File) {
        WaitCall Call;
        EXPECT_EQ(Wait(File, Call), STATUS_SUCCESS);
        EXPECT_EQ(Finish(Call.Done), (IoResult{STATUS_SUCCESS, sizeof(SlotRange)}));
        return Call.Range;
    }

    // Indicates the frames, one list each, in one receive indication.
    void Indicate(const std::vector<std::vector<std::uint8_t>>& Frames) {
        std::vector<machine::ReceiveFrame> Lists;
        for (const auto& Bytes : Frames) {
            Lists.emplace_back(Bytes);
        }
        Adapter().Indicate(std::move(Lists), NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    }

    void IndicateStream(std::uint32_t FirstSequence, std::uint32_t Count, std::size_t PayloadLength = 64) {
        std::vector<std::vector<std::uint8_t>> Frames;
        for (std::uint32_t I = 0; I < Count; ++I) {
            Frames.push_back(StreamFrame(FirstSequence + I, PayloadLength));
        }
        Indicate(Frames);
    }

    // What a payload-mode slot holds: its length word and that many bytes.
    static std::vector<std::uint8_t> SlotPayload(const std::uint8_t* Buffer, std::uint32_t SlotSize,
                                                 std::uint32_t Index) {
        const std::uint8_t* Slot = Buffer + static_cast<std::size_t>(SlotSize) * Index;
        std::uint32_t Length = static_cast<std::uint32_t>(Slot[0]) | static_cast<std::uint32_t>(Slot[1]) << 8 |
                               static_cast<std::uint32_t>(Slot[2]) << 16 | static_cast<std::uint32_t>(Slot[3]) << 24;
        if (Length > SlotSize - KESTREL_PAYLOAD_OFFSET) {
            return {};
        }
        return std::vector<std::uint8_t>(Slot + KESTREL_PAYLOAD_OFFSET, Slot + KESTREL_PAYLOAD_OFFSET + Length);
    }

    std::unique_ptr<machine::System> Machine;
    machine::Adapter* StreamAdapter = nullptr;
    std::vector<void*> UserBuffers;
};

}  // namespace kestrel::testing
