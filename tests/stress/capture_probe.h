// A check that capture keeps going, made between bursts of a stress run:
// two handles capture the one stream no application captures, each with a
// small ring, and the stream is sent frame by frame with no other traffic.
// Every frame a slot may hold must then be stored at once in the older
// session and handed out alone, in the ring's order, lap after lap; the
// younger session must get the multicast frames and never a unicast one.
// The rest of the run checks that nothing goes wrong; this checks that
// capture does not stall or stray after all that went on before.
//
// Around that the probe sends frames that cannot be stored, one phase per
// reason: before the buffers are mapped, into the full rings (and among
// them frames the NIC found corrupt), in two pieces (the Ethernet header in
// the first) while no temporary copy can be had, and after the older
// session's slots were made too small. Then the driver's counts of each session must be
// what the probe sent it: every frame of the stream that reached the session
// (as the driver gives it, the frames stored plus those not stored for each
// reason) and each of those counts on its own, so that a driver that forgets
// to count one of the reasons fails here.
#pragma once

#include <cstdint>
#include <string>

#include "machine/io/io_manager.h"
#include "tests/stress/run_record.h"
#include "tests/stress/stress_settings.h"
#include "tests/stress/stress_traffic.h"

namespace kestrel::stress {

class CaptureProbe {
public:
    // Captures stream Stream, which no application may capture.
    CaptureProbe(const StressSettings& Settings, machine::IoManager& Io, StressTraffic& Traffic, std::uint32_t Stream,
                 FailureLog& Failures, RunFigures& Figures);
    // Frees the buffer: only once the machine has shut down.
    ~CaptureProbe();
    CaptureProbe(const CaptureProbe&) = delete;
    CaptureProbe& operator=(const CaptureProbe&) = delete;

    // Only while no burst runs; disarms injected faults.
    void Run();

    // One of the probe's two sessions, with the probe's reckoning of it.
    struct Ring;

private:
    // Opens the handle and describes the stream; Map lends it its buffer.
    bool Open(Ring& Session);
    // Describes the probe's stream to the session's handle with slots of SlotBytes.
    NTSTATUS Configure(const Ring& Session, ULONG SlotBytes);
    bool Map(Ring& Session);
    // Sends the stream's next frame and notes in each ring's reckoning what
    // becomes of it. Returns the frame and whether the older ring stores it.
    FrameId SendAndReckon(Ring& Older, Ring& Younger, bool Split);
    // Sends a wait request: answered at once with the frame Sent in the next
    // slot when Stored, left waiting (then cancelled) otherwise.
    bool ExpectAnswer(Ring& Session, FrameId Sent, bool Stored);
    // The driver's counts of the session against the probe's reckoning.
    void CheckCounts(Ring& Session);
    void Close(Ring& Session);
    void Fail(const std::string& What);

    const StressSettings& Settings;
    machine::IoManager& Io;
    StressTraffic& Traffic;
    const std::uint32_t Stream;
    FailureLog& Failures;
    RunFigures& Figures;
    std::uint8_t* Buffers[2] = {nullptr, nullptr};
    std::uint64_t Runs = 0;
};

}  // namespace kestrel::stress
