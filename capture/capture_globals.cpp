// The globals of stream capture: the list of sessions with its lock, the
// count that lets the receive path skip all work while no handle is open,
// and the list of answered wait requests waiting to be completed.
#include "capture/capture.h"

LIST_ENTRY SessionList;
NDIS_RW_LOCK SessionListLock;
volatile LONG ActiveSessionCount;
LIST_ENTRY CompletionList;
KSPIN_LOCK CompletionListLock;

VOID InitializeCapture() {
    InitializeListHead(&SessionList);
    NdisInitializeReadWriteLock(&SessionListLock);
    ActiveSessionCount = 0;
    InitializeListHead(&CompletionList);
    KeInitializeSpinLock(&CompletionListLock);
}
