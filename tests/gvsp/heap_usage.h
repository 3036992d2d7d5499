// How many bytes the process has allocated from the C heap right now, to
// check that a receiver's memory follows what it was given rather than what
// the packets claim.
#pragma once

#include <cstddef>
#include <optional>

namespace kestrel::gvsp::test {

// Bytes in use (small allocations and mapped large ones together); nullopt
// where the allocator cannot say (not glibc, or a sanitizer's allocator that
// reports nothing).
std::optional<std::size_t> HeapInUse();

// The highest HeapInUse() seen above the level at construction, sampled
// whenever Sample() is called.
class HeapPeak {
public:
    HeapPeak() : Baseline(HeapInUse()) {}
    void Sample();
    // nullopt when the heap cannot be measured here.
    std::optional<std::size_t> Growth() const;

private:
    std::optional<std::size_t> Baseline;
    std::size_t Highest = 0;
};

}  // namespace kestrel::gvsp::test
