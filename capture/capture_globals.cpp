// The globals of stream capture: the list of sessions with its lock, the
// count that lets the receive path skip all work while no handle is open,
// the list of answered wait requests waiting to be completed, and whether
// the processor can prefetch the slots the copies go to.
#include "capture/capture.h"
#include "capture/slot_prefetch.h"

LIST_ENTRY SessionList;
NDIS_RW_LOCK SessionListLock;
volatile LONG ActiveSessionCount;
LIST_ENTRY CompletionList;
KSPIN_LOCK CompletionListLock;
BOOLEAN SlotPrefetchAvailable;

VOID InitializeCapture() {
    InitializeListHead(&SessionList);
    NdisInitializeReadWriteLock(&SessionListLock);
    ActiveSessionCount = 0;
    InitializeListHead(&CompletionList);
    KeInitializeSpinLock(&CompletionListLock);
    SlotPrefetchAvailable = ExIsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE);
}
