// A check that capture keeps going, made between bursts of a stress run:
// the one stream no application captures is opened, mapped as a small ring
// and sent frame by frame, with no other traffic. Every frame a slot may hold
// must then be stored at once and handed out alone, in the ring's order, lap
// after lap. The rest of the run checks that nothing goes wrong; this checks
// that the ring does not stall after all that went on before.
#pragma once

#include <cstdint>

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

private:
    void Fail(const std::string& What);

    const StressSettings& Settings;
    machine::IoManager& Io;
    StressTraffic& Traffic;
    const std::uint32_t Stream;
    FailureLog& Failures;
    RunFigures& Figures;
    std::uint8_t* Buffer = nullptr;
    std::uint64_t Runs = 0;
};

}  // namespace kestrel::stress
