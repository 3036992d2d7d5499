// NDIS read-write locks: many readers or one writer.
//
// The state lives inside NDIS's own record, whose size is fixed: the head's
// SpinLock word is the writer flag (1 while a writer holds or is taking the
// lock), and the per-processor reference counts are the record's RefCount
// entries. A reader counts itself in one of the counts, chosen by thread;
// only every SlotStride-th entry is used, so that the counts in use lie 64
// bytes apart and readers on different processors touch different cache
// lines. The reader then looks at the writer flag and, if a writer is there,
// takes its count back and waits. A writer claims the flag and waits until
// every count is 0. Both sides write their own word and then read the other's
// with sequentially consistent operations, so at least one of them sees the
// other.
#include <atomic>

#include "platform/emulation/internal.h"

namespace kestrel::emu {
namespace {

// Entries between two counts in use, and the counts in use.
constexpr unsigned SlotStride = 64 / sizeof(NDIS_RW_LOCK_REFCOUNT);
constexpr unsigned Slots = MAXIMUM_PROCESSORS / SlotStride;
static_assert(Slots >= 8, "at least eight reader slots");
static_assert(SlotStride >= 2, "entry 1 stays free for the verifier's class cache (lock_tracking.cpp)");

// LockState.LockState of a hold: the slot taken (0..Slots-1) for a reader,
// or one of these.
constexpr USHORT WriteHold = 0x8000;
constexpr USHORT RecursiveHold = 0xFFFF;  // nothing was taken; release only restores the IRQL

// Threads take slots in turn, so up to Slots threads never share one.
constinit thread_local USHORT Slot = 0xFFFF;
std::atomic<unsigned> NextSlot{0};

USHORT ThreadSlot() {
    if (Slot == 0xFFFF) [[unlikely]] {
        // Sequentially consistent, as the writer's look at NextSlot: see
        // SlotsInUse.
        Slot = static_cast<USHORT>(NextSlot.fetch_add(1, std::memory_order_seq_cst) % Slots);
    }
    return Slot;
}

// The reference counts that some thread has taken; the others are 0 in every
// lock, so a writer need not look at them, as NDIS looks only at the counts
// of the processors there are. A reader takes its count (NextSlot) before it
// counts itself in, and a writer reads NextSlot after claiming Writer, all
// sequentially consistent: a reader the writer does not see sees the writer.
unsigned SlotsInUse() {
    unsigned Taken = NextSlot.load(std::memory_order_seq_cst);
    return Taken < Slots ? Taken : Slots;
}

// The writer flag and a slot's reference count, inside the record.
inline ULONG_PTR volatile* WriterFlag(PNDIS_RW_LOCK Lock) { return &Lock->SpinLock; }
inline ULONG volatile* SlotCount(PNDIS_RW_LOCK Lock, unsigned Slot) {
    return &Lock->RefCount[Slot * SlotStride].RefCount;
}

// The waits, out of line: the uncontended paths below stay short.
[[gnu::noinline]] void WaitToRead(PNDIS_RW_LOCK Lock, ULONG volatile* Count) {
    NoteWaitingForLock();
    unsigned Spins = 0;
    for (;;) {
        __atomic_fetch_sub(Count, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(WriterFlag(Lock), __ATOMIC_RELAXED) != 0) SpinPause(Spins);
        __atomic_fetch_add(Count, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(WriterFlag(Lock), __ATOMIC_SEQ_CST) == 0) return;
    }
}

[[gnu::noinline]] void WaitForWriter(PNDIS_RW_LOCK Lock) {
    NoteWaitingForLock();
    unsigned Spins = 0;
    for (;;) {
        // Waits reading the flag, as a spin lock's waiter does, and tries the
        // exchange only once it is free: an exchange takes the line from the
        // holder, whose release would have to take it back.
        while (__atomic_load_n(WriterFlag(Lock), __ATOMIC_RELAXED) != 0) SpinPause(Spins);
        ULONG_PTR Expected = 0;
        if (__atomic_compare_exchange_n(WriterFlag(Lock), &Expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
            return;
        }
    }
}

[[gnu::noinline]] void WaitForReaders(PNDIS_RW_LOCK Lock) {
    NoteWaitingForLock();
    unsigned Spins = 0;
    for (unsigned Slot = 0; Slot < Slots; ++Slot) {
        while (__atomic_load_n(SlotCount(Lock, Slot), __ATOMIC_SEQ_CST) != 0) SpinPause(Spins);
    }
}

// Whether any reader is in: one look at every count in use, each on its own
// line.
inline bool AnyReader(PNDIS_RW_LOCK Lock) {
    const unsigned InUse = SlotsInUse();
    ULONG Readers = 0;
    for (unsigned I = 0; I < InUse; ++I) Readers |= __atomic_load_n(SlotCount(Lock, I), __ATOMIC_SEQ_CST);
    return Readers != 0;
}

[[gnu::noinline]] void WaitForWriterThenReaders(PNDIS_RW_LOCK Lock) {
    WaitForWriter(Lock);
    if (AnyReader(Lock)) WaitForReaders(Lock);
}

// The holds, from the level on. Every wait and report is a call at the end
// or on a path of its own, so the uncontended hold needs no stack frame.
inline void TakeReadHold(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    LockState->OldIrql = ThreadIrql;
    if (!NoteLockAcquire(Lock, LockKind::RwRead, "NdisAcquireReadWriteLock")) {
        LockState->LockState = RecursiveHold;
        return;
    }
    RaiseToDispatch();
    USHORT Slot = ThreadSlot();
    LockState->LockState = Slot;
    ULONG volatile* Count = SlotCount(Lock, Slot);
    __atomic_fetch_add(Count, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(WriterFlag(Lock), __ATOMIC_SEQ_CST) != 0) [[unlikely]] WaitToRead(Lock, Count);
}

inline void TakeWriteHold(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    LockState->OldIrql = ThreadIrql;
    if (!NoteLockAcquire(Lock, LockKind::RwWrite, "NdisAcquireReadWriteLock")) {
        LockState->LockState = RecursiveHold;
        return;
    }
    RaiseToDispatch();
    LockState->LockState = WriteHold;
    ULONG_PTR Expected = 0;
    if (!__atomic_compare_exchange_n(WriterFlag(Lock), &Expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        [[unlikely]] {
        WaitForWriterThenReaders(Lock);
        return;
    }
    // Usually no reader is in.
    if (AnyReader(Lock)) [[unlikely]] WaitForReaders(Lock);
}

[[gnu::cold, gnu::noinline]] void TakeReadHoldAtWrongLevel(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    ReportIrqlTooHigh(DISPATCH_LEVEL, "NdisAcquireReadWriteLock");
    TakeReadHold(Lock, LockState);
}

[[gnu::cold, gnu::noinline]] void TakeWriteHoldAtWrongLevel(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    ReportIrqlTooHigh(DISPATCH_LEVEL, "NdisAcquireReadWriteLock");
    TakeWriteHold(Lock, LockState);
}

[[gnu::noinline]] void AcquireReadHold(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    if (ThreadIrql > DISPATCH_LEVEL) [[unlikely]] {
        TakeReadHoldAtWrongLevel(Lock, LockState);
        return;
    }
    TakeReadHold(Lock, LockState);
}

[[gnu::noinline]] void AcquireWriteHold(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    if (ThreadIrql > DISPATCH_LEVEL) [[unlikely]] {
        TakeWriteHoldAtWrongLevel(Lock, LockState);
        return;
    }
    TakeWriteHold(Lock, LockState);
}

[[gnu::cold, gnu::noinline]] void ReportNoHold(PNDIS_RW_LOCK Lock) {
    Violated(Rule::ReleaseNotHeld, "read-write lock " + LockName(Lock, LockKind::RwRead) +
                                       " released with a LOCK_STATE that records no hold");
}

}  // namespace
}  // namespace kestrel::emu

using namespace kestrel::emu;

EXTERN_C VOID NTAPI NdisInitializeReadWriteLock(PNDIS_RW_LOCK Lock) {
    COUNT_SERVICE_CALL("NdisInitializeReadWriteLock");
    memset(Lock, 0, sizeof *Lock);
    ForgetRwLockClass(Lock);
}

EXTERN_C VOID NTAPI NdisAcquireReadWriteLock(PNDIS_RW_LOCK Lock, BOOLEAN fWrite, PLOCK_STATE LockState) {
    COUNT_SERVICE_CALL("NdisAcquireReadWriteLock");
    if (fWrite) {
        AcquireWriteHold(Lock, LockState);
    } else {
        AcquireReadHold(Lock, LockState);
    }
}

EXTERN_C VOID NTAPI NdisReleaseReadWriteLock(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState) {
    COUNT_SERVICE_CALL("NdisReleaseReadWriteLock");
    USHORT State = LockState->LockState;
    if (State == RecursiveHold) {
        RestoreIrql(LockState->OldIrql);
        return;
    }
    bool Write = State == WriteHold;
    if (!Write && State >= Slots) [[unlikely]] {
        ReportNoHold(Lock);
        return;
    }
    if (!NoteLockRelease(Lock, Write ? LockKind::RwWrite : LockKind::RwRead, "NdisReleaseReadWriteLock")) return;
    if (Write) {
        // Release ordering suffices: the next reader or writer acquires the
        // lock through a sequentially consistent load or exchange of Writer.
        __atomic_store_n(WriterFlag(Lock), 0, __ATOMIC_RELEASE);
    } else {
        __atomic_fetch_sub(SlotCount(Lock, State), 1, __ATOMIC_SEQ_CST);
    }
    RestoreIrql(LockState->OldIrql);
}
