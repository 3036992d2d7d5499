#include "tests/support/address_space.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kestrel::test {
namespace {

void* ReserveInaccessible(std::size_t Bytes) {
    void* Start = mmap(nullptr, Bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return Start == MAP_FAILED ? nullptr : Start;
}

}  // namespace

ExhaustedAddressSpace::ExhaustedAddressSpace(std::size_t Slack) {
    const std::size_t Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Taken.reserve(4096);  // no allocation while the space runs out
    void* Hole = ReserveInaccessible(Slack);
    // Largest first, halving on each refusal, down to single pages.
    std::size_t Bytes = sizeof(void*) == 8 ? std::size_t{1} << 46 : std::size_t{1} << 31;
    while (Bytes >= Page && Taken.size() < Taken.capacity()) {
        if (void* Start = ReserveInaccessible(Bytes)) {
            Taken.push_back(Range{Start, Bytes});
        } else {
            Bytes /= 2;
        }
    }
    if (Hole) munmap(Hole, Slack);
}

ExhaustedAddressSpace::~ExhaustedAddressSpace() {
    for (const Range& Each : Taken) munmap(Each.Start, Each.Bytes);
}

std::size_t ExhaustedAddressSpace::Reserved() const {
    std::size_t Total = 0;
    for (const Range& Each : Taken) Total += Each.Bytes;
    return Total;
}

}  // namespace kestrel::test

// A program that runs out of memory on purpose wants a refused allocation to
// come back as null, as it does without the sanitizers, whose allocators
// otherwise stop the program at the first refusal.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KESTREL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KESTREL_ASAN)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__) || defined(KESTREL_TSAN)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif
