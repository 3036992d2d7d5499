// What NDIS and the system do to the filter around the traffic of a stress
// run: OID requests through a module while frames flow (answered at once or
// later, cancelled, or failing to clone), pause and restart or detach and
// attach of a module between bursts, and faults armed at a low rate in the
// pool, the system mapping and frame access.
#pragma once

#include <array>
#include <cstdint>
#include <random>

#include "machine/system.h"
#include "tests/stress/run_record.h"
#include "tests/stress/stress_settings.h"

namespace kestrel::stress {

class ModuleChurn {
public:
    ModuleChurn(const StressSettings& Settings, machine::System& Machine, std::array<machine::Adapter*, 2> Adapters,
                FailureLog& Failures, RunFigures& Figures);

    // Arms, at random, the Nth next pool allocation, system mapping or frame
    // access to fail (only when the run injects faults).
    void ArmFaults();
    // A few OID requests on random adapters, each followed to its completion.
    void SendOidRequests();
    // Pauses and restarts, or detaches and attaches, a random adapter's
    // module, or leaves both alone; the modules run again afterwards.
    void ChangeModule();

private:
    void SendOidRequest(machine::Adapter& Miniport);

    const StressSettings& Settings;
    machine::System& Machine;
    std::array<machine::Adapter*, 2> Adapters;
    FailureLog& Failures;
    RunFigures& Figures;
    std::mt19937_64 Random;
    std::uintptr_t NextRequestId = 0x51000;
    std::array<std::uint8_t, 64> Information{};
};

}  // namespace kestrel::stress
