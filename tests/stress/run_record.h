// What a stress run collects from all its threads: the failures it found
// (each reported with the run's seed at the end) and the figures it prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::stress {

// Keeps the first failures in full and counts the rest, so that a fault
// repeated on every frame does not flood the report.
class FailureLog {
public:
    void Add(std::string Failure);
    std::vector<std::string> Failures() const;
    std::size_t Count() const;

private:
    static constexpr std::size_t KeptInFull = 100;
    mutable std::mutex Lock;
    std::vector<std::string> Found;
    std::size_t Total = 0;
};

struct RunFigures {
    std::atomic<std::uint64_t> Operations{0};       // application operations performed
    std::atomic<std::uint64_t> Episodes{0};         // application threads started (and ended)
    std::atomic<std::uint64_t> Requests{0};         // requests sent by applications, opens included
    std::atomic<std::uint64_t> CancelCalls{0};      // CancelIo / CancelIoEx calls that found requests
    std::atomic<std::uint64_t> Cancelled{0};        // requests completed with STATUS_CANCELLED
    std::atomic<std::uint64_t> RefusedClosing{0};   // refused for want of a session while the handle closed
    std::atomic<std::uint64_t> RangesHandedOut{0};  // wait requests answered with a range
    std::atomic<std::uint64_t> SlotsChecked{0};     // slots whose content was read and verified
    std::atomic<std::uint64_t> Frames{0};           // frames indicated
    std::atomic<std::uint64_t> Indications{0};      // receive indications (chains)
    std::atomic<std::uint64_t> PassedUp{0};         // frames that reached the protocols
    std::atomic<std::uint64_t> OidRequests{0};
    std::atomic<std::uint64_t> ModuleChanges{0};    // pause/restart and detach/attach cycles
};

}  // namespace kestrel::stress
