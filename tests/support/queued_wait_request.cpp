#include "tests/support/queued_wait_request.h"

#include <cstring>

#include "capture/capture.h"
#include "driver/pool_tags.h"
#include "include/kestrel.h"

namespace kestrel::test {

namespace {

PDRIVER_CANCEL QueuedWaitCancelRoutine = nullptr;

VOID CompleteAsCancelled(PIRP Irp) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Removes Irp's entry from the session's WaitList if it is still there.
// The caller holds SessionListLock and the session's SessionLock.
VOID RemoveWaitEntry(CaptureSession* Session, PIRP Irp) {
    KIRQL OldIrql = KfAcquireSpinLock(&Session->WaitListLock);
    for (PLIST_ENTRY Link = Session->WaitList.Flink; Link != &Session->WaitList; Link = Link->Flink) {
        WaitEntry* Entry = CONTAINING_RECORD(Link, WaitEntry, Links);
        if (Entry->Irp == Irp) {
            RemoveEntryList(Link);
            ExFreePoolWithTag(Entry, WAIT_ENTRY_TAG);
            break;
        }
    }
    KfReleaseSpinLock(&Session->WaitListLock, OldIrql);
}

NTSTATUS NTAPI QueueWaitDispatch(PDEVICE_OBJECT, PIRP Irp) {
    PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    LOCK_STATE ListState;
    LOCK_STATE SessionState;

    NdisAcquireReadWriteLock(&SessionListLock, FALSE, &ListState);
    CaptureSession* Session = FindSession(FileObject);
    if (Session == nullptr) {
        NdisReleaseReadWriteLock(&SessionListLock, &ListState);
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &SessionState);

    auto* Entry = static_cast<WaitEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WaitEntry), WAIT_ENTRY_TAG));
    if (Entry == nullptr) {
        NdisReleaseReadWriteLock(&Session->SessionLock, &SessionState);
        NdisReleaseReadWriteLock(&SessionListLock, &ListState);
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(Entry, 0, sizeof(*Entry));
    Entry->Irp = Irp;
    ExfInterlockedInsertTailList(&Session->WaitList, &Entry->Links, &Session->WaitListLock);
    IoMarkIrpPending(Irp);

    bool Cancelled = !InstallCancelRoutine(Irp, QueuedWaitCancelRoutine);
    if (Cancelled) {
        // Cancelled before the routine was in place: ours to finish.
        RemoveWaitEntry(Session, Irp);
    }
    NdisReleaseReadWriteLock(&Session->SessionLock, &SessionState);
    NdisReleaseReadWriteLock(&SessionListLock, &ListState);
    if (Cancelled) {
        CompleteAsCancelled(Irp);
    }
    return STATUS_PENDING;
}

}  // namespace

void UseCancelRoutineForQueuedWaits(PDRIVER_CANCEL Routine) { QueuedWaitCancelRoutine = Routine; }

NTSTATUS SendWaitRequest(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, WaitRequest& Request) {
    Request.Output.fill(0xCD);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Request.Irp);
    Stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    Stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_WAIT_SLOTS;
    Stack->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(Request.Output.size());
    Stack->Parameters.DeviceIoControl.InputBufferLength = 0;
    Stack->DeviceObject = DeviceObject;
    Stack->FileObject = FileObject;
    Request.Irp->AssociatedIrp.SystemBuffer = Request.Output.data();
    Request.DispatchStatus = emu::CallDriver(QueueWaitDispatch, DeviceObject, Request.Irp);
    return Request.DispatchStatus;
}

std::unique_ptr<WaitRequest> QueueWaitRequest(RequestRecorder& Recorder, PDEVICE_OBJECT DeviceObject,
                                              PFILE_OBJECT FileObject) {
    auto Request = std::make_unique<WaitRequest>();
    Request->Irp = emu::AllocateIrp();
    Recorder.Track(Request->Irp);
    SendWaitRequest(DeviceObject, FileObject, *Request);
    return Request;
}

}  // namespace kestrel::test
