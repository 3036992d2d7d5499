// I/O requests: allocation, dispatch as the I/O manager does it, and
// completion.
//
// Each IRP lives with its one stack location in pages of its own. A side
// record, kept by the platform, follows its state. Completion hands the
// request to the I/O host and then makes its pages inaccessible and keeps
// them reserved for a while, so any later touch faults and is reported.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/emulation/internal.h"

namespace kestrel::emu {
namespace {

constexpr std::size_t QuarantinedIrps = 1024;

enum class IrpState : std::uint8_t { Allocated, Sent, Completed };

struct IrpRecord {
    IrpState State = IrpState::Allocated;
    bool Sent = false;
    UCHAR ControlAtCompletion = 0;  // the stack location's Control when it was completed
};

struct PoisonedIrp {
    PIRP Irp;
    int Region;
};

struct IrpTable {
    std::mutex Mutex;
    std::unordered_map<PIRP, IrpRecord> Records;
    std::deque<PoisonedIrp> Quarantine;
    std::size_t Outstanding = 0;
};

IrpTable& Irps() {
    static IrpTable* Table = new IrpTable;
    return *Table;
}

struct IrpPages {
    IRP Irp;
    IO_STACK_LOCATION Stack;
};

std::size_t IrpBytes() {
    std::size_t Page = PageSize();
    return (sizeof(IrpPages) + Page - 1) / Page * Page;
}

// Called with the table's mutex held.
void Poison(IrpTable& Table, PIRP Irp) {
    if (mprotect(Irp, IrpBytes(), PROT_NONE) != 0) {
        std::perror("emulated kernel: mprotect of a completed request");
        std::abort();
    }
    int Region = AddFaultRegion(Irp, IrpBytes(), RegionKind::CompletedIrp);
    Table.Quarantine.push_back(PoisonedIrp{Irp, Region});
    while (Table.Quarantine.size() > QuarantinedIrps) {
        PoisonedIrp Oldest = Table.Quarantine.front();
        Table.Quarantine.pop_front();
        RemoveFaultRegion(Oldest.Region);
        Table.Records.erase(Oldest.Irp);
        munmap(Oldest.Irp, IrpBytes());
    }
}

}  // namespace

PIRP AllocateIrp() {
    InstallFaultHandler();
    void* Pages = mmap(nullptr, IrpBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Pages == MAP_FAILED) {
        std::perror("emulated kernel: mmap of a request");
        std::abort();
    }
    auto* Layout = static_cast<IrpPages*>(Pages);  // zeroed by mmap
    PIRP Irp = &Layout->Irp;
    Irp->Type = 6;  // IO_TYPE_IRP
    Irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION));
    Irp->Tail.Overlay.CurrentStackLocation = &Layout->Stack;
    IrpTable& Table = Irps();
    std::lock_guard Guard(Table.Mutex);
    Table.Records[Irp] = IrpRecord{};
    return Irp;
}

void FreeUnsentIrp(PIRP Irp) {
    IrpTable& Table = Irps();
    std::lock_guard Guard(Table.Mutex);
    auto Found = Table.Records.find(Irp);
    if (Found == Table.Records.end() || Found->second.Sent) {
        std::fprintf(stderr, "emulated kernel: FreeUnsentIrp of a request that is unknown or was sent\n");
        std::abort();
    }
    Table.Records.erase(Found);
    munmap(Irp, IrpBytes());
}

bool IsKnownIrp(const void* Irp) {
    // Every request starts a page of its own: most addresses need no lookup.
    if (reinterpret_cast<std::uintptr_t>(Irp) % PageSize() != 0) return false;
    IrpTable& Table = Irps();
    std::lock_guard Guard(Table.Mutex);
    return Table.Records.contains(static_cast<PIRP>(const_cast<void*>(Irp)));
}

std::size_t OutstandingRequests() {
    IrpTable& Table = Irps();
    std::lock_guard Guard(Table.Mutex);
    return Table.Outstanding;
}

NTSTATUS CallDriver(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IrpTable& Table = Irps();
    {
        std::lock_guard Guard(Table.Mutex);
        auto Found = Table.Records.find(Irp);
        if (Found == Table.Records.end() || Found->second.Sent) {
            std::fprintf(stderr, "emulated kernel: CallDriver with a request that is unknown or was sent before\n");
            std::abort();
        }
        Found->second.Sent = true;
        Found->second.State = IrpState::Sent;
        ++Table.Outstanding;
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violated(Rule::IrqlTooHigh, "a dispatch routine called at " + IrqlName(CurrentIrql()));
    }
    std::size_t EntryLocks = HeldLockCount();
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = DeviceObject;

    NTSTATUS Status = Routine(DeviceObject, Irp);

    bool MarkedPending;
    {
        // Under the mutex the request cannot be completed (and poisoned) by
        // another thread while its stack location is read.
        std::lock_guard Guard(Table.Mutex);
        const IrpRecord& Record = Table.Records.at(Irp);
        UCHAR Control = Record.State == IrpState::Completed ? Record.ControlAtCompletion
                                                           : IoGetCurrentIrpStackLocation(Irp)->Control;
        MarkedPending = (Control & SL_PENDING_RETURNED) != 0;
    }
    if ((Status == STATUS_PENDING) != MarkedPending) {
        Violated(Rule::PendingMismatch,
                 MarkedPending ? "a dispatch routine marked its request pending and returned status " +
                                     std::to_string(Status) + " instead of STATUS_PENDING"
                               : std::string("a dispatch routine returned STATUS_PENDING without IoMarkIrpPending"));
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violated(Rule::IrqlNotRestored, "a dispatch routine returned at " + IrqlName(CurrentIrql()));
    }
    if (HeldLockCount() > EntryLocks) {
        Violated(Rule::LockHeldOnReturn, "a dispatch routine returned holding " + DescribeHeldLocks());
    }
    return Status;
}

}  // namespace kestrel::emu

using namespace kestrel::emu;

EXTERN_C VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR) {
    COUNT_SERVICE_CALL("IofCompleteRequest");
    IrpTable& Table = Irps();
    CheckIrqlAtMost(DISPATCH_LEVEL, "IofCompleteRequest");
    if (HeldLockCount() > 0) {
        Violated(Rule::CompletionUnderLock,
                 "request " + HexAddress(Irp) + " completed while holding " + DescribeHeldLocks());
    }
    bool WasSent;
    {
        std::lock_guard Guard(Table.Mutex);
        auto Found = Table.Records.find(Irp);
        if (Found == Table.Records.end()) {
            Violated(Rule::DoubleCompletion, "IofCompleteRequest of " + HexAddress(Irp) +
                                                 ", which is not a live request (completed long ago?)");
            return;
        }
        IrpRecord& Record = Found->second;
        if (Record.State == IrpState::Completed) {
            Violated(Rule::DoubleCompletion, "request " + HexAddress(Irp) + " completed a second time");
            return;
        }
        if (Irp->IoStatus.Status == STATUS_PENDING) {
            Violated(Rule::CompletionWithPending, "request " + HexAddress(Irp) + " completed with STATUS_PENDING");
        }
        if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
            Violated(Rule::CancelRoutineOnCompletion,
                     "request " + HexAddress(Irp) + " completed while its cancel routine is still installed");
        }
        Record.ControlAtCompletion = IoGetCurrentIrpStackLocation(Irp)->Control;
        Record.State = IrpState::Completed;
        WasSent = Record.Sent;
        if (WasSent) --Table.Outstanding;
    }
    Irp->PendingReturned = (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0;
    if (IoHost* Host = CurrentIoHost()) {
        Host->RequestCompleted(Irp);
    } else {
        Violated(Rule::HostMissing, "IofCompleteRequest with no I/O host installed");
    }
    std::lock_guard Guard(Table.Mutex);
    Poison(Table, Irp);
}
