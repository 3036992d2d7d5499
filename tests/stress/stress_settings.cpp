/*
 * Turns three environment variables into a list of runs and builds the command text that repeats
 * one of them. Each variable that is set goes through one strict number parser, so a mistyped
 * value throws instead of falling back to a default. The mixing function is separate from this and
 * keeps no state.
 */
#include "tests/stress/stress_settings.h"

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kestrel::stress {
namespace {

constexpr std::uint64_t DefaultSeeds[] = {1, 20261216, 0x5EED5EED};
constexpr std::uint64_t DefaultOperations = 6000;

std::uint64_t ParseNumber(const std::string& Text, const char* Variable) {
    std::size_t Used = 0;
    std::uint64_t Value = 0;
    try {
        // Base 0 lets the prefix pick the base: "0x10" gives 16 and "010" gives 8.
        Value = std::stoull(Text, &Used, 0);
    } catch (const std::exception&) {
        Used = 0;
    }
    // Used counts the characters read, so "12x" stops at 2 of 3 and is refused. Empty text and
    // overflow make stoull throw, which leaves Used at 0.
    if (Used == 0 || Used != Text.size()) {
        throw std::invalid_argument(std::string(Variable) + ": not a number: \"" + Text + "\"");
    }
    return Value;
}

}  // namespace

std::vector<StressSettings> SettingsFromEnvironment() {
    std::uint64_t Operations = DefaultOperations;
    if (const char* Text = std::getenv("KESTREL_STRESS_OPERATIONS")) {
        Operations = ParseNumber(Text, "KESTREL_STRESS_OPERATIONS");
    }
    bool Faults = true;
    if (const char* Text = std::getenv("KESTREL_STRESS_FAULTS")) {
        Faults = ParseNumber(Text, "KESTREL_STRESS_FAULTS") != 0;
    }

    std::vector<std::uint64_t> Seeds(std::begin(DefaultSeeds), std::end(DefaultSeeds));
    if (const char* Text = std::getenv("KESTREL_STRESS_SEED")) {
        Seeds.clear();
        std::stringstream List(Text);
        std::string One;
        // An empty item between commas, as in "1,,2", reaches ParseNumber and throws; an empty
        // variable yields no item and is caught below.
        while (std::getline(List, One, ',')) {
            Seeds.push_back(ParseNumber(One, "KESTREL_STRESS_SEED"));
        }
        if (Seeds.empty()) {
            throw std::invalid_argument("KESTREL_STRESS_SEED: no seed given");
        }
    }

    std::vector<StressSettings> Runs;
    for (std::uint64_t Seed : Seeds) {
        Runs.push_back(StressSettings{Seed, Operations, Faults});
    }
    return Runs;
}

std::string ReproduceHint(const StressSettings& Settings) {
    std::ostringstream Text;
    Text << "seed " << Settings.Seed << " (again: KESTREL_STRESS_SEED=" << Settings.Seed
         << " KESTREL_STRESS_OPERATIONS=" << Settings.Operations
         << " KESTREL_STRESS_FAULTS=" << (Settings.InjectFaults ? 1 : 0) << " kestrel_stress_tests)";
    return Text.str();
}

std::uint64_t Mix(std::uint64_t A, std::uint64_t B, std::uint64_t C) {
    std::uint64_t X = A ^ (B * 0x9E3779B97F4A7C15ull) ^ (C * 0xC2B2AE3D27D4EB4Full);
    // Without this addition three zero inputs would stay 0 through the steps below.
    X += 0x9E3779B97F4A7C15ull;
    X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
    X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
    return X ^ (X >> 31);
}

}  // namespace kestrel::stress
