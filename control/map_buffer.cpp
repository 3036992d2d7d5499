// The mapping request: the application's buffer, locked and mapped into
// system space, becomes its session's slot ring for as long as the request
// stays pending. Cancelling the request or closing the handle gives the
// buffer back; it is never completed with success.
#include "capture/capture.h"
#include "control/control.h"
#include "driver/driver.h"

NTSTATUS MapCaptureBuffer(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DeviceObject != ControlDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, FALSE, &ListState);
    CaptureSession* Session = FindSession(Stack->FileObject);
    if (Session == NULL) {
        NdisReleaseReadWriteLock(&SessionListLock, &ListState);
        return STATUS_UNSUCCESSFUL;
    }

    // Every check, the recording and the installation happen under one write
    // hold, so of two mapping requests on one handle exactly one is taken.
    LOCK_STATE SessionState;
    NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &SessionState);

    NTSTATUS Status;
    BOOLEAN CancelledBeforeInstalled = FALSE;
    if (Session->BufferBase != NULL) {
        // One buffer per session; the mapping in place is left as it is.
        Status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (Irp->MdlAddress == NULL) {
        // An empty output buffer comes without a descriptor.
        Status = STATUS_INVALID_PARAMETER;
    } else {
        // Frames are copied at DISPATCH_LEVEL straight into this mapping, so
        // it is made once, now. It belongs to the descriptor and goes away
        // with it when the request is completed.
        PVOID SystemAddress = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
        if (SystemAddress == NULL) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            Status = SetRingGeometry(Session, SystemAddress, Stack->Parameters.DeviceIoControl.OutputBufferLength);
            if (Status == STATUS_SUCCESS) {
                // Recorded where the cancel routine looks, marked pending, and
                // only then given its cancel routine.
                Session->MapRequest = Irp;
                IoMarkIrpPending(Irp);
                if (!InstallCancelRoutine(Irp, CancelMapRequest)) {
                    // Cancelled before its routine was in place: unmapped again
                    // at once. No frame was stored meanwhile, the write hold
                    // was never released.
                    Session->MapRequest = NULL;
                    ResetRing(Session);
                    CancelledBeforeInstalled = TRUE;
                }
                Status = STATUS_PENDING;
            }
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

VOID NTAPI CancelMapRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (VOID)DeviceObject;
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, FALSE, &ListState);
    CaptureSession* Session = FindSession(IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (Session != NULL) {
        // The write hold waits for a copy in progress; once the ring is reset
        // no frame reaches the buffer, and only then is the request completed
        // and the buffer unlocked.
        LOCK_STATE SessionState;
        NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &SessionState);
        Session->MapRequest = NULL;
        ResetRing(Session);
        NdisReleaseReadWriteLock(&Session->SessionLock, &SessionState);
    }
    // Without a session the handle was cleaned up after the platform took
    // this routine, so the cleanup left the request to it: nothing has been
    // copied into the buffer since, and the request is completed all the same.
    NdisReleaseReadWriteLock(&SessionListLock, &ListState);

    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
}
