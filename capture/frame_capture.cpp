// The capture path: every received frame long enough to classify is offered
// to each session, oldest first. A session whose stream it belongs to gets
// the UDP payload (behind a length word) or the whole frame in its next free
// slot, and the first of its queued wait requests is handed the filled range.
// Requests are completed only after every lock is released.
#include "capture/capture.h"
#include "capture/little_endian.h"
#include "driver/pool_tags.h"
#include "include/kestrel.h"

// Whole-frame mode, for a frame NDIS could not give in one piece in place:
// NDIS copies it straight into the slot. FALSE when the frame's bytes could
// not be had; the slot was then not filled.
static BOOLEAN CopyFrameInPieces(PNET_BUFFER NetBuffer, ULONG FrameLength, PUCHAR Slot) {
    PUCHAR Frame = (PUCHAR)NdisGetDataBuffer(NetBuffer, FrameLength, Slot, 1, 0);
    if (Frame == NULL) {
        return FALSE;
    }
    // Even when given storage, NDIS answers with the bytes in place if it
    // can map them in one piece after all; only then is there a copy to make.
    if (Frame != Slot) {
        memcpy(Slot, Frame, FrameLength);
    }
    return TRUE;
}

// Whether what the session stores of the frame fits its slot and lies within
// the frame. The caller holds SessionLock.
static BOOLEAN FrameFits(const CaptureSession* Session, ULONG FrameLength, ULONG HeaderLength, ULONG PayloadLength) {
    if (PayloadLength + KESTREL_PAYLOAD_OFFSET > Session->SlotSize) {
        return FALSE;
    }
    if (Session->RawMode) {
        return (BOOLEAN)(FrameLength <= Session->SlotSize);
    }
    // A truncated frame or the first fragment of a larger datagram.
    return (BOOLEAN)(HeaderLength + PayloadLength <= FrameLength);
}

enum SharedStoreOutcome {
    SharedStoreFilled,       // a slot was filled
    SharedStoreNotFilled,    // no free slot, or the frame's bytes could not be had
    SharedStoreNeedsWriteHold,  // a whole frame in pieces: see StoreFrameExclusive
};

// Stores the frame in the session's next free slot while the caller holds
// SessionLock for reading, as other processors may at the same time: each
// takes its own slot (AcquireSlotShared) and fills it before the read hold
// ends. The caller has checked FrameFits. A slot taken here cannot be given
// back, so every way the frame's bytes could fail to come is tried before
// the slot is taken.
static SharedStoreOutcome StoreFrameShared(CaptureSession* Session, PNET_BUFFER NetBuffer, ULONG FrameLength,
                                           ULONG HeaderLength, ULONG PayloadLength) {
    PUCHAR Frame = (PUCHAR)NdisGetDataBuffer(NetBuffer, FrameLength, NULL, 1, 0);
    if (Session->RawMode) {
        // A whole frame in pieces is copied by NDIS straight into the slot,
        // which can fail once the slot is taken.
        if (Frame == NULL) {
            return SharedStoreNeedsWriteHold;
        }
        PUCHAR Slot = AcquireSlotShared(Session);
        if (Slot == NULL) {
            return SharedStoreNotFilled;
        }
        memcpy(Slot, Frame, FrameLength);
        return SharedStoreFilled;
    }

    // Payload mode needs the frame in one piece; when NDIS cannot give it in
    // place, it copies it into a temporary block first.
    PUCHAR Copy = NULL;
    if (Frame == NULL) {
        Copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, FrameLength, FRAME_COPY_TAG);
        if (Copy != NULL) {
            Frame = (PUCHAR)NdisGetDataBuffer(NetBuffer, FrameLength, Copy, 1, 0);
        }
        if (Frame == NULL) {
            if (Copy != NULL) {
                ExFreePoolWithTag(Copy, FRAME_COPY_TAG);
            }
            return SharedStoreNotFilled;
        }
    }

    PUCHAR Slot = AcquireSlotShared(Session);
    if (Slot != NULL) {
        StoreUlongLittleEndian(Slot, PayloadLength);
        memcpy(Slot + KESTREL_PAYLOAD_OFFSET, Frame + HeaderLength, PayloadLength);
    }
    if (Copy != NULL) {
        ExFreePoolWithTag(Copy, FRAME_COPY_TAG);
    }
    return Slot != NULL ? SharedStoreFilled : SharedStoreNotFilled;
}

// Stores a whole frame that NDIS cannot give in one piece: NDIS copies it
// into the slot, and if that fails the slot is given back rather than handed
// out with stale bytes. Giving back needs the ring to itself, so the caller
// holds SessionLock for writing and has checked FrameFits.
static BOOLEAN StoreFrameExclusive(CaptureSession* Session, PNET_BUFFER NetBuffer, ULONG FrameLength) {
    PUCHAR Slot = AcquireSlot(Session);
    if (Slot == NULL) {
        return FALSE;
    }
    if (!CopyFrameInPieces(NetBuffer, FrameLength, Slot)) {
        ReturnSlot(Session);
        return FALSE;
    }
    return TRUE;
}

// After a slot was filled: the request at the head of the WaitList gets
// everything filled since the last hand-out. The caller holds SessionLock for
// writing from taking the entry until after the exchange, so the request's
// cancel routine, which searches the WaitList under the same lock, cannot
// complete the request in between.
static VOID AnswerFirstWaiter(CaptureSession* Session) {
    // Usually nobody waits: the application is busy with the slots it holds.
    // Every change of the WaitList is made under this session's SessionLock
    // (appending and taking under a write hold, the cancel routine's unlink
    // under a read hold) or, at cleanup, under SessionListLock held for
    // writing, so under this write hold the list cannot change and a look
    // without its spin lock is exact.
    if (IsListEmpty(&Session->WaitList)) {
        return;
    }
    // The slot was filled under a read hold, released before this write hold
    // was taken: another processor's answer may have handed it out already.
    // The request then waits on for the next frame.
    if (Session->HandOutIndex == Session->WriteIndex) {
        return;
    }
    PLIST_ENTRY Link = ExfInterlockedRemoveHeadList(&Session->WaitList, &Session->WaitListLock);
    if (Link == NULL) {
        return;
    }
    WaitEntry* Entry = CONTAINING_RECORD(Link, WaitEntry, Links);

    if (!TakeCancelRoutine(Entry->Irp)) {
        // The request is being cancelled and belongs to its cancel routine,
        // which will not find this entry any more. The filled slots stay in
        // the ring for the next hand-out.
        ExFreePoolWithTag(Entry, WAIT_ENTRY_TAG);
        return;
    }

    ULONG StartIndex;
    ULONG EndIndex;
    // Checked above, under this same hold: there is a range.
    HandOutSlots(Session, &StartIndex, &EndIndex);
    WriteSlotRange(Entry->Irp, StartIndex, EndIndex);
    ExfInterlockedInsertTailList(&CompletionList, &Entry->Links, &CompletionListLock);
}

// Under a read hold, whether a wait request may be queued. Requests are
// queued only under a write hold, so none appears meanwhile; the cancel
// routine may unlink one under its own read hold, which makes a TRUE here
// stale, and AnswerFirstWaiter looks again under the write hold.
static BOOLEAN WaitListMayHoldEntries(CaptureSession* Session) {
    return (BOOLEAN)(ReadPointerNoFence((PVOID const volatile*)&Session->WaitList.Flink) != &Session->WaitList);
}

// A frame is classified and stored under one read hold of the session, so
// that frames received on several processors fill their slots side by side.
// The write hold is taken only to answer a waiting request, or to store a
// whole frame in pieces.
BOOLEAN CaptureForSession(CaptureSession* Session, PNET_BUFFER NetBuffer, ULONG FrameLength,
                          const StreamHeaders* Headers) {
    ULONG HeaderLength = Headers->HeaderLength;
    ULONG PayloadLength = Headers->PayloadLength;

    LOCK_STATE State;
    NdisAcquireReadWriteLock(&Session->SessionLock, FALSE, &State);
    if (!HeadersMatchStream(Session, Headers)) {
        NdisReleaseReadWriteLock(&Session->SessionLock, &State);
        return FALSE;
    }
    // Unicast stream frames are withheld from the protocol stack whether or
    // not they can be stored; multicast ones always go up as well.
    BOOLEAN Consumed = (BOOLEAN)!Headers->Multicast;

    SharedStoreOutcome Outcome = SharedStoreNotFilled;
    if (FrameFits(Session, FrameLength, HeaderLength, PayloadLength)) {
        Outcome = StoreFrameShared(Session, NetBuffer, FrameLength, HeaderLength, PayloadLength);
    }
    BOOLEAN Answer = (BOOLEAN)(Outcome == SharedStoreFilled && WaitListMayHoldEntries(Session));
    NdisReleaseReadWriteLock(&Session->SessionLock, &State);

    if (Outcome == SharedStoreNeedsWriteHold) {
        // The session may have changed since the read hold was released: the
        // frame is stored only if it still belongs to the stream and fits,
        // as the session is now.
        NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &State);
        if (HeadersMatchStream(Session, Headers) && FrameFits(Session, FrameLength, HeaderLength, PayloadLength) &&
            StoreFrameExclusive(Session, NetBuffer, FrameLength)) {
            AnswerFirstWaiter(Session);
        }
        NdisReleaseReadWriteLock(&Session->SessionLock, &State);
    } else if (Answer) {
        NdisAcquireReadWriteLock(&Session->SessionLock, TRUE, &State);
        AnswerFirstWaiter(Session);
        NdisReleaseReadWriteLock(&Session->SessionLock, &State);
    }
    return Consumed;
}

BOOLEAN CaptureReceivedFrame(PNET_BUFFER NetBuffer, ULONG FrameLength) {
    // With no handle open the receive path costs this one read.
    if (ReadNoFence(&ActiveSessionCount) == 0) {
        return FALSE;
    }

    // The headers every session classifies, read in place once per frame:
    // they are the same for each session.
    const UCHAR* View = (const UCHAR*)NdisGetDataBuffer(NetBuffer, KESTREL_HEADER_VIEW_LENGTH, NULL, 1, 0);
    if (View == NULL) {
        // Headers split across pieces of memory: not examined by any session.
        return FALSE;
    }
    StreamHeaders Headers;
    if (!ReadStreamHeaders(View, FrameLength, &Headers)) {
        // Not a datagram any stream can describe (ARP, TCP, the control
        // port...): no session would match it. Nothing is offered, so
        // nothing is queued for completion by this call either.
        return FALSE;
    }

    BOOLEAN Consumed = FALSE;
    LOCK_STATE ListState;
    NdisAcquireReadWriteLock(&SessionListLock, FALSE, &ListState);
    for (PLIST_ENTRY Link = SessionList.Flink; Link != &SessionList; Link = Link->Flink) {
        CaptureSession* Session = CONTAINING_RECORD(Link, CaptureSession, Links);
        // A frame of another stream is turned away here, by a look that
        // writes nothing and reads only what the session's store path
        // never writes.
        if (!StreamKeyMayMatch(Session, &Headers)) {
            continue;
        }
        if (CaptureForSession(Session, NetBuffer, FrameLength, &Headers)) {
            // Of several sessions on one unicast stream only the oldest sees it.
            Consumed = TRUE;
            break;
        }
    }
    NdisReleaseReadWriteLock(&SessionListLock, &ListState);

    // Also completes what other processors queued; every caller that queues
    // drains afterwards, so nothing is left behind.
    DrainCompletionList();
    return Consumed;
}
