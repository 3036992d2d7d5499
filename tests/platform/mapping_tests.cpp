// User buffers for direct I/O and their system mappings.
#include <cstring>

#include "platform_test.h"

namespace kestrel::emu::testing {
namespace {

using ::testing::IsEmpty;

// The unit of protection and mapping, on which the offsets and guard pages in these tests are
// worked out.
constexpr std::size_t Page = 4096;

class MappingTest : public PlatformTest {};

TEST_F(MappingTest, SystemMappingSharesThePagesBothWays) {
    auto* User = static_cast<unsigned char*>(AllocateUserBuffer(3 * Page));
    std::memset(User, 0x11, 3 * Page);
    PMDL Mdl = LockUserBuffer(User, 3 * Page);
    EXPECT_EQ(MmGetMdlByteCount(Mdl), 3 * Page);
    EXPECT_EQ(Mdl->ByteOffset, 0u);
    EXPECT_TRUE(Mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_FALSE(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);

    auto* System = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority));
    ASSERT_NE(System, nullptr);
    // Two different addresses for the same physical pages: the application keeps its own and the
    // driver gets another.
    EXPECT_NE(System, User);
    EXPECT_TRUE(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(Mdl->MappedSystemVa, System);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority), System);  // mapped once

    EXPECT_EQ(System[0], 0x11);
    // Byte 5000 lies in the second page (5000 - 4096 = 904), so this shows that sharing goes
    // beyond the first page. The write to the last byte below covers the far end and the other
    // direction.
    System[5000] = 0x22;  // the driver writes...
    EXPECT_EQ(User[5000], 0x22);  // ...the application sees it
    User[3 * Page - 1] = 0x33;
    EXPECT_EQ(System[3 * Page - 1], 0x33);

    // Takes the system mapping away along with the lock, so System must not be used after this.
    UnlockUserBuffer(Mdl);
    EXPECT_EQ(User[5000], 0x22);  // the application's view stays
    FreeUserBuffer(User);
}

TEST_F(MappingTest, ARangeInsideABufferKeepsItsOffsetWithinThePage) {
    auto* User = static_cast<unsigned char*>(AllocateUserBuffer(4 * Page));
    // Starts 100 bytes into the second page. Two pages' worth of bytes from there touch three
    // pages, and all three have to be mapped.
    PMDL Mdl = LockUserBuffer(User + Page + 100, 2 * Page);
    EXPECT_EQ(Mdl->StartVa, User + Page);
    EXPECT_EQ(Mdl->ByteOffset, 100u);
    auto* System = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority));
    ASSERT_NE(System, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(System) % Page, 100u);
    System[0] = 0x44;
    System[2 * Page - 1] = 0x55;
    EXPECT_EQ(User[Page + 100], 0x44);
    // The last byte of the range: 4096 + 100 + 8191 = 12387, which is 3 * 4096 + 99.
    EXPECT_EQ(User[3 * Page + 99], 0x55);
    UnlockUserBuffer(Mdl);
    FreeUserBuffer(User);
}

TEST_F(MappingTest, MappingFailsWhenInjected) {
    void* User = AllocateUserBuffer(Page);
    PMDL Mdl = LockUserBuffer(User, Page);
    // Stays in force until ClearFaults. The failed call must leave the MDL locked but unmapped, so
    // that the same MDL can be mapped later.
    FailEveryCallOf(FallibleService::SystemMapping);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority), nullptr);
    EXPECT_FALSE(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    ClearFaults();
    EXPECT_NE(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority), nullptr);
    UnlockUserBuffer(Mdl);
    FreeUserBuffer(User);
}

TEST_F(MappingTest, ResidentMemoryIsMappedAlready) {
    unsigned char Frame[100];
    MDL Mdl;
    // The memory is already addressable by the driver, so the MDL answers with the buffer's own
    // address. The odd offset of 3 shows that the address is not rounded to a page.
    InitializeResidentMdl(&Mdl, Frame + 3, 90);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(&Mdl, HighPagePriority), Frame + 3);
    EXPECT_EQ(MmGetMdlByteCount(&Mdl), 90u);
    EXPECT_EQ(static_cast<unsigned char*>(Mdl.StartVa) + Mdl.ByteOffset, Frame + 3);
    FailEveryCallOf(FallibleService::SystemMapping);  // nothing to map, nothing to fail
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(&Mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority), Frame + 3);
}

TEST(MappingDeathTest, WritingPastTheSystemMappingStopsTheProcess) {
    UseDeathTestStyleForThisMachine();
    auto* User = static_cast<unsigned char*>(AllocateUserBuffer(2 * Page));
    PMDL Mdl = LockUserBuffer(User, 2 * Page);
    // volatile keeps the compiler from dropping stores whose results nobody reads; without it the
    // faulting accesses might never happen.
    auto* System = static_cast<volatile unsigned char*>(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority));
    System[2 * Page - 1] = 1;  // the last byte is fine
    // Index 8192 is the first byte after the two pages. The write happens in a child process, so
    // the parent's mapping is intact for the next check, which touches the byte just before the
    // start.
    EXPECT_DEATH(System[2 * Page] = 1, "KESTREL VERIFIER: BufferOverrun: an access to the guard page of a system mapping");
    EXPECT_DEATH(System[-1] = 1, "BufferOverrun");
    UnlockUserBuffer(Mdl);
    FreeUserBuffer(User);
}

TEST(MappingDeathTest, WritingThroughAnUnmappedSystemMappingStopsTheProcess) {
    UseDeathTestStyleForThisMachine();
    auto* User = static_cast<unsigned char*>(AllocateUserBuffer(Page));
    PMDL Mdl = LockUserBuffer(User, Page);
    auto* System = static_cast<volatile unsigned char*>(MmGetSystemAddressForMdlSafe(Mdl, HighPagePriority));
    // System is deliberately kept after this call: the address it holds must still fault, with a
    // message that tells a stale mapping from a plain overrun.
    UnlockUserBuffer(Mdl);
    EXPECT_DEATH(System[10] = 1, "KESTREL VERIFIER: BufferOverrun: an access through a system mapping after it was unmapped");
    FreeUserBuffer(User);
}

}  // namespace
}  // namespace kestrel::emu::testing
