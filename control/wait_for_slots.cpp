// Wait requests: answered at once with the slots filled since the last
// hand-out, or queued on the session's WaitList until the receive path stores
// the next frame. A queued request is finished by exactly one party, decided
// by the exchange of its cancel routine: the receive path, the handle's
// cleanup, or CancelWaitRequest.
#include "capture/capture.h"
#include "control/control.h"
#include "driver/driver.h"
#include "driver/pool_tags.h"
#include "include/kestrel.h"

// Unlinks Entry from the session's WaitList under WaitListLock. The caller
// holds the session's SessionLock, so no other party takes entries meanwhile.
static VOID UnlinkWaitEntry(CaptureSession* Session, WaitEntry* Entry) {
    KIRQL OldIrql = KfAcquireSpinLock(&Session->WaitListLock);
    RemoveEntryList(&Entry->Links);
    KfReleaseSpinLock(&Session->WaitListLock, OldIrql);
}

NTSTATUS WaitForSlots(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

    // The answer is a whole SlotRange; a shorter buffer is a bad length like
    // any other request's.
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SlotRange)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceObject != ControlDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, FALSE, &ListState);
    CaptureSession* Session = FindSession(Stack->FileObject);
    if (Session == NULL) {
        NdisReleaseReadWriteLock(&SessionListLock, &ListState);
        return STATUS_UNSUCCESSFUL;
    }

    // Held for writing from the hand-out through the installation of the
    // cancel routine: the receive path takes queued entries only under the
    // same hold, so nothing but the cancel routine can reach the new entry
    // before this handler is done with it.
    LOCK_STATE SessionState;
    NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &SessionState);

    NTSTATUS Status;
    BOOLEAN CancelledBeforeInstalled = FALSE;
    ULONG StartIndex;
    ULONG EndIndex;
    if (HandOutSlots(Session, &StartIndex, &EndIndex)) {
        WriteSlotRange(Irp, StartIndex, EndIndex);
        Status = STATUS_SUCCESS;
    } else {
        WaitEntry* Entry = (WaitEntry*)ExAllocatePoolWithTag(NonPagedPool, sizeof(WaitEntry), WAIT_ENTRY_TAG);
        if (Entry == NULL) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            memset(Entry, 0, sizeof(*Entry));
            Entry->Irp = Irp;
            // Recorded where the cancel routine looks, marked pending, and only
            // then given its cancel routine.
            ExfInterlockedInsertTailList(&Session->WaitList, &Entry->Links, &Session->WaitListLock);
            IoMarkIrpPending(Irp);
            if (!InstallCancelRoutine(Irp, CancelWaitRequest)) {
                // Cancelled before its routine was in place: nobody else will
                // finish the request, so it is completed here, after the locks.
                UnlinkWaitEntry(Session, Entry);
                ExFreePoolWithTag(Entry, WAIT_ENTRY_TAG);
                CancelledBeforeInstalled = TRUE;
            }
            Status = STATUS_PENDING;
        }
    }

    NdisReleaseReadWriteLock(&Session->SessionLock, &SessionState);
    NdisReleaseReadWriteLock(&SessionListLock, &ListState);

    if (CancelledBeforeInstalled) {
        // Marked pending already, so STATUS_PENDING remains the only answer to
        // the caller even though the request is finished now.
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_CANCELLED;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return Status;
}

VOID NTAPI CancelWaitRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (VOID)DeviceObject;
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    WaitEntry* Found = NULL;
    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, FALSE, &ListState);
    CaptureSession* Session = FindSession(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (Session != NULL) {
        // The receive path takes an entry off the WaitList and only then
        // exchanges its request's cancel routine, both under SessionLock held
        // for writing. Searching under a read hold waits for that pair to
        // finish: otherwise this routine could miss the entry, complete the
        // request, and the receive path's exchange would land on a completed
        // request.
        LOCK_STATE SessionState;
        NdisAcquireReadWriteLock(&Session->SessionLock, FALSE, &SessionState);
        KIRQL OldIrql = KfAcquireSpinLock(&Session->WaitListLock);
        for (PLIST_ENTRY Link = Session->WaitList.Flink; Link != &Session->WaitList; Link = Link->Flink) {
            WaitEntry* Entry = CONTAINING_RECORD(Link, WaitEntry, Links);
            if (Entry->Irp == Irp) {
                RemoveEntryList(Link);
                Found = Entry;
                break;
            }
        }
        KfReleaseSpinLock(&Session->WaitListLock, OldIrql);
        NdisReleaseReadWriteLock(&Session->SessionLock, &SessionState);
    }
    NdisReleaseReadWriteLock(&SessionListLock, &ListState);

    // No entry means the receive path or the cleanup took it and left the
    // request to this routine; filled slots stay for the next request.
    if (Found != NULL) {
        ExFreePoolWithTag(Found, WAIT_ENTRY_TAG);
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
}
