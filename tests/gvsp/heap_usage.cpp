#include "heap_usage.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrel::gvsp::test {

std::optional<std::size_t> HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 Info = mallinfo2();
    std::size_t InUse = Info.uordblks + Info.hblkhd;
    if (InUse == 0) return std::nullopt;  // an allocator that does not fill it in
    return InUse;
#else
    return std::nullopt;
#endif
}

void HeapPeak::Sample() {
    if (!Baseline) return;
    std::optional<std::size_t> Now = HeapInUse();
    if (Now && *Now > *Baseline && *Now - *Baseline > Highest) Highest = *Now - *Baseline;
}

std::optional<std::size_t> HeapPeak::Growth() const {
    if (!Baseline) return std::nullopt;
    return Highest;
}

}  // namespace kestrel::gvsp::test
