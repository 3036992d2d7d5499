// Answering wait requests with a range of filled slots. The answer is written
// into the request while the session's lock is held; the request itself is
// completed later, from CompletionList, once no lock is held any more.
#include "capture/capture.h"
#include "capture/little_endian.h"
#include "driver/pool_tags.h"
#include "include/kestrel.h"

VOID WriteSlotRange(PIRP Irp, ULONG StartIndex, ULONG EndIndex) {
    // Wait requests are queued only when their output buffer holds a whole SlotRange.
    PUCHAR Output = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    StoreUlongLittleEndian(Output + FIELD_OFFSET(SlotRange, StartIndex), StartIndex);
    StoreUlongLittleEndian(Output + FIELD_OFFSET(SlotRange, EndIndex), EndIndex);
    Irp->IoStatus.Information = sizeof(SlotRange);
    Irp->IoStatus.Status = STATUS_SUCCESS;
}

VOID DrainCompletionList() {
    for (;;) {
        PLIST_ENTRY Link = ExfInterlockedRemoveHeadList(&CompletionList, &CompletionListLock);
        if (Link == NULL) {
            break;
        }
        WaitEntry* Entry = CONTAINING_RECORD(Link, WaitEntry, Links);
        PIRP Irp = Entry->Irp;
        ExFreePoolWithTag(Entry, WAIT_ENTRY_TAG);
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }
}
