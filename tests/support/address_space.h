// A machine that has no memory left to give: the rest of the process's
// address space taken by inaccessible reservations, for tests of what a
// buffer, mapping or request that cannot be had turns into. Only for a child
// process (a death test's): other threads of the process cannot allocate
// meanwhile either.
#pragma once

#include <cstddef>
#include <vector>

namespace kestrel::test {

class ExhaustedAddressSpace {
public:
    // Leaves one hole of Slack bytes for the allocator's small needs, so that
    // only requests larger than that fail.
    explicit ExhaustedAddressSpace(std::size_t Slack);
    ~ExhaustedAddressSpace();  // gives everything back
    ExhaustedAddressSpace(const ExhaustedAddressSpace&) = delete;
    ExhaustedAddressSpace& operator=(const ExhaustedAddressSpace&) = delete;

    // Reserved bytes, for a message.
    std::size_t Reserved() const;

private:
    struct Range {
        void* Start;
        std::size_t Bytes;
    };
    std::vector<Range> Taken;
};

}  // namespace kestrel::test
