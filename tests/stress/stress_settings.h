// What one stress run does: its seed, how many application operations it
// performs, and whether it injects pool and mapping faults. Read from the
// environment so that a long soak needs no rebuild:
//   KESTREL_STRESS_SEED        one seed, or a comma-separated list (default: a fixed set)
//   KESTREL_STRESS_OPERATIONS  application operations per seed (default: small)
//   KESTREL_STRESS_FAULTS      0 turns fault injection off (default: on, at a low rate)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::stress {

struct StressSettings {
    std::uint64_t Seed = 0;
    std::uint64_t Operations = 0;
    bool InjectFaults = true;
};

// The seeds of this run, each with the same operation count and fault setting.
std::vector<StressSettings> SettingsFromEnvironment();

// "seed 12345" plus how to run that seed again, for failure messages.
std::string ReproduceHint(const StressSettings& Settings);

// A 64-bit mix of the inputs (splitmix64 finalizer): seeds the independent
// generators of threads and derives per-frame choices from frame identities.
std::uint64_t Mix(std::uint64_t A, std::uint64_t B = 0, std::uint64_t C = 0);

}  // namespace kestrel::stress
