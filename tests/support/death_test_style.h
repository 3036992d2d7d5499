// The death-test style that works on this machine.
#pragma once

#include <gtest/gtest.h>

namespace kestrel::test {

// Death tests re-execute the test program ("threadsafe"), so that the child
// starts with no other thread. Under qemu-user the re-executed i386 image
// would go to the kernel, which may refuse it; there the child is forked.
inline void UseDeathTestStyleForThisMachine() {
#if defined(KESTREL_M32_EMULATED)
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
}

}  // namespace kestrel::test
