// Capture sessions: one per open handle of the control device, kept in
// SessionList in order of creation, found by the handle's file object.
#include "capture/capture.h"
#include "driver/driver.h"
#include "driver/pool_tags.h"

NTSTATUS CreateSession(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject) {
    if (DeviceObject != ControlDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    CaptureSession* Session =
        (CaptureSession*)ExAllocatePoolWithTag(NonPagedPool, sizeof(CaptureSession), CAPTURE_SESSION_TAG);
    if (Session == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // No stream, SlotSize 0, payload mode, no buffer, all indices 0.
    memset(Session, 0, sizeof(*Session));
    InitializeListHead(&Session->WaitList);
    KeInitializeSpinLock(&Session->WaitListLock);
    Session->FileObject = FileObject;
    NdisInitializeReadWriteLock(&Session->SessionLock);

    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, TRUE, &ListState);
    InsertTailList(&SessionList, &Session->Links);
    NdisReleaseReadWriteLock(&SessionListLock, &ListState);

    // Counted only once it is in the list; a frame arriving in between may
    // pass the new session by, which is harmless.
    InterlockedIncrement(&ActiveSessionCount);
    return STATUS_SUCCESS;
}

CaptureSession* FindSession(PFILE_OBJECT FileObject) {
    for (PLIST_ENTRY Link = SessionList.Flink; Link != &SessionList; Link = Link->Flink) {
        CaptureSession* Session = CONTAINING_RECORD(Link, CaptureSession, Links);
        if (Session->FileObject == FileObject) {
            return Session;
        }
    }
    return NULL;
}

// Settles every queued wait request of a session that has just been unlinked,
// while SessionListLock is still held for writing. Nobody else can be walking
// the WaitList now: the receive path, WaitForSlots and the cancel routine all
// reach it only through a lookup under SessionListLock.
//
// For each request this takes the cancel routine out. If it comes out, the
// request stays queued and belongs to DestroySession alone: a cancellation
// from now on finds no routine and does nothing. If the platform has already
// taken it, the cancel routine is on its way (it cannot get past
// SessionListLock before we release it), will find no session, and completes
// the request; its entry is freed here, since nobody will look for it again.
static VOID TakeOverWaitingRequests(CaptureSession* Session) {
    LIST_ENTRY Kept;
    InitializeListHead(&Kept);

    for (;;) {
        PLIST_ENTRY Link = ExfInterlockedRemoveHeadList(&Session->WaitList, &Session->WaitListLock);
        if (Link == NULL) {
            break;
        }
        WaitEntry* Entry = CONTAINING_RECORD(Link, WaitEntry, Links);
        if (TakeCancelRoutine(Entry->Irp)) {
            InsertTailList(&Kept, &Entry->Links);
        } else {
            ExFreePoolWithTag(Entry, WAIT_ENTRY_TAG);
        }
    }

    // Back onto the WaitList in queue order.
    while (!IsListEmpty(&Kept)) {
        PLIST_ENTRY Link = RemoveHeadList(&Kept);
        ExfInterlockedInsertTailList(&Session->WaitList, Link, &Session->WaitListLock);
    }
}

// Takes the handle's mapping request, if one is pending, from its cancel
// routine, so that the cleanup can complete it: the buffer stays locked and
// mapped, and the file object open, for as long as that request is pending,
// and a handle closed by a thread that lives on would otherwise hold both
// until the request happens to be cancelled. Called, like the takeover of
// the queued waits, with SessionListLock still held for writing after the
// unlink. If the platform has already taken the routine, CancelMapRequest is
// on its way, finds no session, and completes the request itself; MapRequest
// is then cleared so that DestroySession leaves the request alone.
static VOID TakeOverMapRequest(CaptureSession* Session) {
    LOCK_STATE SessionState;
    NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &SessionState);
    if (Session->MapRequest != NULL) {
        if (!TakeCancelRoutine(Session->MapRequest)) {
            Session->MapRequest = NULL;
        }
        ResetRing(Session);
    }
    NdisReleaseReadWriteLock(&Session->SessionLock, &SessionState);
}

NTSTATUS RemoveSession(PFILE_OBJECT FileObject) {
    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, TRUE, &ListState);

    CaptureSession* Session = FindSession(FileObject);
    if (Session == NULL) {
        NdisReleaseReadWriteLock(&SessionListLock, &ListState);
        return STATUS_UNSUCCESSFUL;
    }

    // The write hold waited for every reader, so once unlinked no lookup can
    // reach the session and nobody who found it earlier still uses it.
    RemoveEntryList(&Session->Links);
    TakeOverWaitingRequests(Session);
    TakeOverMapRequest(Session);

    NdisReleaseReadWriteLock(&SessionListLock, &ListState);

    DestroySession(Session);
    return STATUS_SUCCESS;
}

// Expects a session that RemoveSession has unlinked and whose queued requests
// and mapping request it has taken over, so that every request left on the
// WaitList, and the MapRequest if one is left, belong to this routine. Runs
// with no lock held, since it completes requests.
VOID DestroySession(CaptureSession* Session) {
    for (;;) {
        PLIST_ENTRY Link = ExfInterlockedRemoveHeadList(&Session->WaitList, &Session->WaitListLock);
        if (Link == NULL) {
            break;
        }
        WaitEntry* Entry = CONTAINING_RECORD(Link, WaitEntry, Links);
        PIRP Irp = Entry->Irp;
        ExFreePoolWithTag(Entry, WAIT_ENTRY_TAG);

        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_CANCELLED;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }

    // Completing the mapping request unlocks the buffer and lets the file
    // object be closed. Nothing is copied into the buffer any more: the
    // session is out of the list and its ring was reset.
    PIRP MapRequest = Session->MapRequest;
    if (MapRequest != NULL) {
        Session->MapRequest = NULL;
        MapRequest->IoStatus.Information = 0;
        MapRequest->IoStatus.Status = STATUS_CANCELLED;
        IofCompleteRequest(MapRequest, IO_NO_INCREMENT);
    }

    ExFreePoolWithTag(Session, CAPTURE_SESSION_TAG);
    InterlockedDecrement(&ActiveSessionCount);
}
