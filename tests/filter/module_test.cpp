// Module lifecycle: registration and set options, attach by medium and its
// failures, restart attributes, pause and restart, detach at deregistration.
#include <cstring>
#include <optional>

#include "tests/filter/filter_fixture.h"

namespace kestrel::test {
namespace {

using machine::ModuleState;

using ModuleTest = FilterTest;

// SetUp has already registered the filter, so this test only inspects what NDIS kept. Success
// there also means the set-options handler accepted the pair.
TEST_F(ModuleTest, RegistrationKeepsNamesAndHandlersAndSetsOptionsWithTheRegisteredPair) {
    // The set-options handler ran inside the registration and accepted the
    // handle NDIS had stored and the context the driver gave.
    const machine::RegisteredFilter& Filter = Ndis.Filter();
    EXPECT_EQ(Ndis.FilterDriverHandle(), FilterDriverHandle);
    EXPECT_EQ(Filter.DriverContext, (NDIS_HANDLE)&Driver);
    EXPECT_EQ(Filter.FriendlyName, u"Orvena Packet Filter Driver");
    EXPECT_EQ(Filter.ServiceName, u"KESTREL");
    EXPECT_EQ(Filter.Characteristics.ReceiveNetBufferListsHandler, &FilterReceiveNetBufferLists);
    EXPECT_EQ(Filter.Characteristics.StatusHandler, &FilterStatus);
}

// Calls the handler directly through the characteristics NDIS stored. The second and third cases
// each change one half of the accepted pair, so a handler that checked only the handle or only the
// context would fail one of them.
TEST_F(ModuleTest, SetOptionsAcceptsOnlyTheDriversOwnHandleAndContext) {
    DRIVER_OBJECT OtherDriver{};
    // Only its address matters: a non-null value that differs from the real handle.
    int OtherHandle = 0;
    struct Case {
        NDIS_HANDLE Handle;
        NDIS_HANDLE Context;
        NDIS_STATUS Expected;
    } Cases[] = {
        {FilterDriverHandle, (NDIS_HANDLE)SavedDriverObject, NDIS_STATUS_SUCCESS},
        {FilterDriverHandle, (NDIS_HANDLE)&OtherDriver, NDIS_STATUS_INVALID_PARAMETER},
        {(NDIS_HANDLE)&OtherHandle, (NDIS_HANDLE)SavedDriverObject, NDIS_STATUS_INVALID_PARAMETER},
        {nullptr, nullptr, NDIS_STATUS_INVALID_PARAMETER},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(Ndis.Filter().Characteristics.SetOptionsHandler(C.Handle, C.Context), C.Expected);
    }
}

TEST_F(ModuleTest, RegistrationUnderAnotherContextIsRefusedBySetOptions) {
    // SetUp's registration has to go first. SavedDriverObject still points to Driver afterwards,
    // which is why OtherDriver is a mismatch when the set-options handler runs.
    DeregisterFilter();
    DRIVER_OBJECT OtherDriver{};
    NDIS_FILTER_DRIVER_CHARACTERISTICS Characteristics = FilterCharacteristics();
    // The handler's own status comes back as the result of the registration.
    EXPECT_EQ(NdisFRegisterFilterDriver(&Driver, (NDIS_HANDLE)&OtherDriver, &Characteristics, &FilterDriverHandle),
              NDIS_STATUS_INVALID_PARAMETER);
    // With no registration left, TearDown skips its own deregistration.
    EXPECT_FALSE(Ndis.FilterRegistered());
    EXPECT_EQ(FilterDriverHandle, nullptr);
}

// Attach by medium: only Ethernet and WAN bindings are taken; any other
// medium is refused before anything is allocated.
TEST_F(ModuleTest, AttachAcceptsEthernetAndWanOnly) {
    struct Case {
        NDIS_MEDIUM Medium;
        NDIS_STATUS Expected;
    } Cases[] = {
        {NdisMedium802_3, NDIS_STATUS_SUCCESS},        {NdisMediumWan, NDIS_STATUS_SUCCESS},
        {NdisMedium802_5, NDIS_STATUS_INVALID_PARAMETER}, {NdisMediumFddi, NDIS_STATUS_INVALID_PARAMETER},
        {NdisMediumDix, NDIS_STATUS_INVALID_PARAMETER},   {NdisMediumCoWan, NDIS_STATUS_INVALID_PARAMETER},
        {NdisMediumNative802_11, NDIS_STATUS_INVALID_PARAMETER},
        {NdisMediumIP, NDIS_STATUS_INVALID_PARAMETER},
        {static_cast<NDIS_MEDIUM>(NdisMediumIP + 1), NDIS_STATUS_INVALID_PARAMETER},  // past the last known
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << "medium " << static_cast<int>(C.Medium));
        machine::Adapter& Nic = Ndis.AddAdapter(C.Medium);
        // Counts allocations ever made, not those outstanding, so a record allocated and freed
        // again on the refusal path would show as well.
        std::uint64_t AllocationsBefore = emu::PoolAllocationsMade();

        ASSERT_EQ(Ndis.Attach(Nic), C.Expected);

        if (C.Expected == NDIS_STATUS_SUCCESS) {
            // Attaching alone leaves the module paused; it runs only after a restart.
            EXPECT_EQ(Ndis.State(Nic), ModuleState::Paused);
            FilterModule* Module = ModuleOf(Nic);
            ASSERT_NE(Module, nullptr);
            EXPECT_EQ(Module->FilterHandle, Ndis.FilterModuleHandle(Nic));
            EXPECT_EQ(Module->PendingOidRequest, nullptr);
            // Exactly one block, because each accepted case detaches its module before the next
            // case begins.
            EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 1u);
            EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Bytes, sizeof(FilterModule));
            Ndis.Detach(Nic);
            EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 0u);
        } else {
            EXPECT_EQ(Ndis.State(Nic), ModuleState::Detached);
            EXPECT_EQ(emu::PoolAllocationsMade(), AllocationsBefore);
        }
    }
}

// NDIS hands the attach handler the context it registered; a call under any
// other context is not this driver's and is refused, whatever the medium.
TEST_F(ModuleTest, AttachUnderAnotherDriverContextAllocatesNothing) {
    DRIVER_OBJECT OtherDriver{};
    int SomeHandle = 0;
    // The handler takes the first two media under the right context, so their refusal here can
    // only come from the context. FDDI would be refused either way.
    for (NDIS_MEDIUM Medium : {NdisMedium802_3, NdisMediumWan, NdisMediumFddi}) {
        NDIS_FILTER_ATTACH_PARAMETERS Parameters{};
        Parameters.Header.Type = NDIS_OBJECT_TYPE_FILTER_ATTACH_PARAMETERS;
        Parameters.Header.Revision = 1;
        Parameters.Header.Size = sizeof(Parameters);
        Parameters.MiniportMediaType = Medium;
        std::uint64_t AllocationsBefore = emu::PoolAllocationsMade();
        // The handler is called directly, without an adapter, so the handle is just some non-null
        // address and there is no module to detach afterwards.
        EXPECT_EQ(Ndis.Filter().Characteristics.AttachHandler((NDIS_HANDLE)&SomeHandle, (NDIS_HANDLE)&OtherDriver,
                                                              &Parameters),
                  NDIS_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(emu::PoolAllocationsMade(), AllocationsBefore);
    }
}

// The attach handler announces its module with exactly these attributes:
// the filter-attributes header of revision 1 and 8 bytes, no flags.
TEST_F(ModuleTest, AttachGivesNdisTheFilterAttributesOfRevisionOne) {
    machine::Adapter& Nic = Ndis.AddAdapter(NdisMedium802_3);
    ASSERT_EQ(Ndis.Attach(Nic), NDIS_STATUS_SUCCESS);

    std::optional<NDIS_FILTER_ATTRIBUTES> Given = Ndis.FilterAttributes(Nic);
    ASSERT_TRUE(Given.has_value());
    // Plain numbers instead of the header's constants, so a wrong definition there cannot agree
    // with itself.
    EXPECT_EQ(Given->Header.Type, 0x8D);
    EXPECT_EQ(Given->Header.Revision, 1);
    // One byte of type, one of revision and two of size make a 4-byte header; the 4-byte Flags
    // bring it to 8.
    EXPECT_EQ(Given->Header.Size, 8);
    EXPECT_EQ(Given->Flags, 0u);
    EXPECT_EQ(Ndis.ModuleContext(Nic), (NDIS_HANDLE)ModuleOf(Nic));
    Ndis.Detach(Nic);
}

// The emulated NDIS reads the record only in its one known layout: a header
// claiming any size but 8 bytes is refused, and the module is not attached.
NDIS_FILTER_ATTRIBUTES AttributesToGive{};
// Stands in for the driver's attach handler. It takes its record from a global because NDIS fixes
// the handler's signature, offers the address of a static as a non-null module context, and passes
// the status of NdisFSetAttributes straight back so the test sees it as the result of the attach.
NDIS_STATUS NTAPI AttachGivingAttributes(NDIS_HANDLE FilterHandle, NDIS_HANDLE, PNDIS_FILTER_ATTACH_PARAMETERS) {
    static int Context;
    return NdisFSetAttributes(FilterHandle, &Context, &AttributesToGive);
}
VOID NTAPI DetachNothing(NDIS_HANDLE) {}

TEST_F(ModuleTest, NdisRefusesFilterAttributesOfAnySizeButEight) {
    DeregisterFilter();
    NDIS_FILTER_DRIVER_CHARACTERISTICS Characteristics = FilterCharacteristics();
    Characteristics.AttachHandler = AttachGivingAttributes;
    Characteristics.DetachHandler = DetachNothing;  // the context is no record of the driver's
    // The set-options handler is still the driver's own, so the context has to be
    // SavedDriverObject or the registration itself would be refused.
    ASSERT_EQ(NdisFRegisterFilterDriver(&Driver, (NDIS_HANDLE)SavedDriverObject, &Characteristics,
                                        &FilterDriverHandle),
              NDIS_STATUS_SUCCESS);
    // 7 and 9 sit directly beside the accepted 8, so a check for a minimum or a maximum size would
    // fail here just as a missing check would.
    for (USHORT Size : {USHORT{0}, USHORT{4}, USHORT{7}, USHORT{8}, USHORT{9}, USHORT{12}, USHORT{16}}) {
        SCOPED_TRACE(testing::Message() << "Header.Size " << Size);
        AttributesToGive = NDIS_FILTER_ATTRIBUTES{};
        AttributesToGive.Header.Type = NDIS_OBJECT_TYPE_FILTER_ATTRIBUTES;
        AttributesToGive.Header.Revision = NDIS_FILTER_ATTRIBUTES_REVISION_1;
        AttributesToGive.Header.Size = Size;
        // A fresh adapter for each size, so no pass depends on the state the previous one left.
        machine::Adapter& Nic = Ndis.AddAdapter(NdisMedium802_3);
        if (Size == 8) {
            EXPECT_EQ(Ndis.Attach(Nic), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(Ndis.State(Nic), ModuleState::Paused);
            Ndis.Detach(Nic);
        } else {
            EXPECT_EQ(Ndis.Attach(Nic), NDIS_STATUS_INVALID_PARAMETER);
            EXPECT_EQ(Ndis.State(Nic), ModuleState::Detached);
        }
    }
    DeregisterFilter();
    ASSERT_EQ(RegisterFilter(), NDIS_STATUS_SUCCESS);
}

TEST_F(ModuleTest, AttachFailingToSetAttributesReturnsThatStatusAndFreesTheRecord) {
    machine::Adapter& Nic = Ndis.AddAdapter(NdisMedium802_3);
    std::uint64_t AllocationsBefore = emu::PoolAllocationsMade();
    std::uint64_t FaultsBefore = emu::FaultsInjected();
    // Counted from here: the next attempt to set the attributes fails, and that attempt is the one
    // the attach below makes.
    emu::FailNthCallOf(emu::FallibleService::SetFilterAttributes, 1);

    // The emulated NDIS refuses the attributes with NDIS_STATUS_RESOURCES.
    EXPECT_EQ(Ndis.Attach(Nic), NDIS_STATUS_RESOURCES);

    // Exactly one injected fault shows that the attach failed at the intended call and not for
    // some other reason.
    EXPECT_EQ(emu::FaultsInjected() - FaultsBefore, 1u);
    // Together with the next check this proves the order: the record is allocated before NDIS is
    // given the attributes, so the failure path has to free it.
    EXPECT_EQ(emu::PoolAllocationsMade(), AllocationsBefore + 1) << "the record was allocated";
    EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 0u) << "and freed again";
    EXPECT_EQ(Ndis.State(Nic), ModuleState::Detached);

    // The binding can be made once NDIS accepts the attributes.
    emu::ClearFaults();
    // Bind attaches and restarts. The module stays bound, and the deregistration in TearDown
    // detaches it.
    EXPECT_EQ(Ndis.Bind(Nic), NDIS_STATUS_SUCCESS);
}

TEST_F(ModuleTest, AttachWithoutMemoryReturnsResources) {
    machine::Adapter& Nic = Ndis.AddAdapter(NdisMediumWan);
    // Only allocations with the module's tag fail, so the refusal comes from the module record and
    // not from memory the emulated stack needs.
    emu::FailEveryAllocationWithTag(FILTER_MODULE_TAG);
    EXPECT_EQ(Ndis.Attach(Nic), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Ndis.State(Nic), ModuleState::Detached);
    EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 0u);
}

TEST_F(ModuleTest, RestartWithoutAttributesSucceedsAndRuns) {
    machine::Adapter& Nic = Ndis.AddAdapter(NdisMedium802_3);
    ASSERT_EQ(Ndis.Attach(Nic), NDIS_STATUS_SUCCESS);
    // There is no list to write the look-ahead size into, so the restart handler has to cope with
    // a null pointer and still succeed.
    EXPECT_EQ(Ndis.Restart(Nic, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ndis.State(Nic), ModuleState::Running);
}

// Restart sets the look-ahead size of the first entry's general attributes
// to 128, whatever it was, and touches nothing else of the list.
TEST_F(ModuleTest, RestartSetsOnlyTheLookaheadSizeOfTheFirstEntry) {
    // Values below, equal to and above 128, up to the largest ULONG: a handler that only raised
    // the size would fail at 1514, one that only lowered it at 0.
    for (ULONG Before : {0u, 64u, 128u, 1514u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "look-ahead size before " << Before);
        machine::Adapter& Nic = Ndis.AddAdapter(NdisMedium802_3);
        ASSERT_EQ(Ndis.Attach(Nic), NDIS_STATUS_SUCCESS);
        machine::RestartAttributes Attributes(Before);
        // A copy of the attributes with just the one field changed. Comparing the whole structure
        // with it after the restart exposes a write to any other field.
        NDIS_RESTART_GENERAL_ATTRIBUTES Expected = Attributes.General();
        Expected.LookaheadSize = 128;
        // The restart edits the list in place, so everything to be compared has to be copied
        // beforehand.
        std::vector<std::uint8_t> FirstBefore = Attributes.FirstEntryBytes();
        std::vector<std::uint8_t> SecondBefore = Attributes.SecondEntryBytes();
        PNDIS_RESTART_ATTRIBUTES NextBefore = Attributes.First()->Next;
        NDIS_OID OidBefore = Attributes.First()->Oid;
        ULONG LengthBefore = Attributes.First()->DataLength;

        EXPECT_EQ(Ndis.Restart(Nic, &Attributes), NDIS_STATUS_SUCCESS);

        EXPECT_EQ(Attributes.General().LookaheadSize, 128u);
        EXPECT_EQ(std::memcmp(&Attributes.General(), &Expected, sizeof(Expected)), 0);
        EXPECT_EQ(Attributes.First()->Next, NextBefore);
        EXPECT_EQ(Attributes.First()->Oid, OidBefore);
        EXPECT_EQ(Attributes.First()->DataLength, LengthBefore);
        EXPECT_EQ(Attributes.SecondEntryBytes(), SecondBefore);
        // Byte for byte, the first entry differs at most in the look-ahead size.
        std::vector<std::uint8_t> FirstAfter = Attributes.FirstEntryBytes();
        // Where the field lies in the first entry: the general attributes start at Data, so the
        // two offsets add up. The loop skips the four bytes from there.
        std::size_t LookaheadAt = offsetof(NDIS_RESTART_ATTRIBUTES, Data) +
                                  offsetof(NDIS_RESTART_GENERAL_ATTRIBUTES, LookaheadSize);
        // Goes beyond the structure comparison by covering the entry's own header and any bytes
        // around the attributes. The ASSERT stops at the first difference instead of reporting
        // each byte.
        for (std::size_t I = 0; I < FirstAfter.size(); ++I) {
            if (I >= LookaheadAt && I < LookaheadAt + sizeof(ULONG)) continue;
            ASSERT_EQ(FirstAfter[I], FirstBefore[I]) << "byte " << I;
        }
        Ndis.Unbind(Nic);
    }
}

TEST_F(ModuleTest, PauseRestartAndModuleOptionsFollowNdissOrder) {
    machine::Adapter& Nic = BoundAdapter();
    ASSERT_EQ(Ndis.State(Nic), ModuleState::Running);
    // Called directly, with the context NDIS holds for the running module.
    EXPECT_EQ(Ndis.Filter().Characteristics.SetFilterModuleOptionsHandler(Ndis.ModuleContext(Nic)),
              NDIS_STATUS_SUCCESS);
    // Repeated so that state left over from one pause or restart would show in the next.
    for (int Cycle = 0; Cycle < 3; ++Cycle) {
        EXPECT_EQ(Ndis.Pause(Nic), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Ndis.State(Nic), ModuleState::Paused);
        EXPECT_EQ(Ndis.Restart(Nic, &Ndis.BindRestartAttributes(Nic)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Ndis.State(Nic), ModuleState::Running);
    }
    // Still the one record made at attach: the cycles neither leaked a block nor freed the
    // module's own.
    EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 1u);
}

// Unload relies on NDIS detaching every module before the deregistration
// returns: running ones are paused first.
TEST_F(ModuleTest, DeregistrationDetachesEveryModule) {
    // Three adapters in different states: running, paused, and one whose medium is refused, so it
    // never gets a module.
    machine::Adapter& Running = BoundAdapter(NdisMedium802_3);
    machine::Adapter& Paused = BoundAdapter(NdisMediumWan);
    machine::Adapter& Refused = Ndis.AddAdapter(NdisMediumAtm);
    ASSERT_EQ(Ndis.Pause(Paused), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ndis.Attach(Refused), NDIS_STATUS_INVALID_PARAMETER);
    // One record for each of the two bound adapters; the refused attach adds none.
    EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 2u);

    // No explicit detach comes before this call, so the states and the pool count below show what
    // the deregistration itself did.
    DeregisterFilter();

    EXPECT_EQ(Ndis.State(Running), ModuleState::Detached);
    EXPECT_EQ(Ndis.State(Paused), ModuleState::Detached);
    EXPECT_EQ(emu::OutstandingPool(FILTER_MODULE_TAG).Blocks, 0u);
    EXPECT_FALSE(Ndis.FilterRegistered());
}

}  // namespace
}  // namespace kestrel::test
