// OID request forwarding: every request NDIS passes down is sent on to the
// driver below as a clone; the clone's result counters are copied back and
// the original request completed with the clone's status.
#include "driver/pool_tags.h"
#include "filter/filter.h"

// The first pointer of a clone's SourceReserved area links it back to the
// request it was made from, for as long as the clone is outstanding.
static inline PNDIS_OID_REQUEST* CloneBackLink(PNDIS_OID_REQUEST Clone) {
    return (PNDIS_OID_REQUEST*)&Clone->SourceReserved[0];
}

// A request that cannot be forwarded reports that nothing was transferred.
static VOID ZeroResultCounters(PNDIS_OID_REQUEST Request) {
    switch (Request->RequestType) {
    case NdisRequestMethod:
        Request->DATA.METHOD_INFORMATION.BytesRead = 0;
        Request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
        Request->DATA.METHOD_INFORMATION.BytesWritten = 0;
        break;
    case NdisRequestSetInformation:
        Request->DATA.SET_INFORMATION.BytesRead = 0;
        Request->DATA.SET_INFORMATION.BytesNeeded = 0;
        break;
    default:
        Request->DATA.QUERY_INFORMATION.BytesWritten = 0;
        Request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
        break;
    }
}

// Only the counters the driver below reports go back; the information
// buffer is shared with the clone already, and the request's own parameters
// (a method's MethodId, for one) stay as the requester set them.
static VOID CopyResultCounters(PNDIS_OID_REQUEST Request, const NDIS_OID_REQUEST* Clone) {
    switch (Clone->RequestType) {
    case NdisRequestMethod:
        Request->DATA.METHOD_INFORMATION.OutputBufferLength = Clone->DATA.METHOD_INFORMATION.OutputBufferLength;
        Request->DATA.METHOD_INFORMATION.BytesRead = Clone->DATA.METHOD_INFORMATION.BytesRead;
        Request->DATA.METHOD_INFORMATION.BytesNeeded = Clone->DATA.METHOD_INFORMATION.BytesNeeded;
        Request->DATA.METHOD_INFORMATION.BytesWritten = Clone->DATA.METHOD_INFORMATION.BytesWritten;
        break;
    case NdisRequestSetInformation:
        Request->DATA.SET_INFORMATION.BytesRead = Clone->DATA.SET_INFORMATION.BytesRead;
        Request->DATA.SET_INFORMATION.BytesNeeded = Clone->DATA.SET_INFORMATION.BytesNeeded;
        break;
    default:
        Request->DATA.QUERY_INFORMATION.BytesWritten = Clone->DATA.QUERY_INFORMATION.BytesWritten;
        Request->DATA.QUERY_INFORMATION.BytesNeeded = Clone->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
}

NDIS_STATUS NTAPI FilterOidRequest(NDIS_HANDLE FilterModuleContext, PNDIS_OID_REQUEST OidRequest) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;

    PNDIS_OID_REQUEST Clone = NULL;
    NDIS_STATUS Status =
        NdisAllocateCloneOidRequest(Module->FilterHandle, OidRequest, CLONE_OID_REQUEST_TAG, &Clone);
    if (Status != NDIS_STATUS_SUCCESS) {
        // The status returned is the request's result: it is not forwarded
        // and not completed through NDIS.
        ZeroResultCounters(OidRequest);
        return Status;
    }

    *CloneBackLink(Clone) = OidRequest;
    Clone->RequestId = OidRequest->RequestId;

    // Recorded before the driver below can see the clone, so that a cancel
    // arriving from then on finds it. The store is made under ModuleLock: a
    // cancel may already be running on another processor, and it must not
    // see the clone before the back link and identifier written above.
    Module->ModuleLock.OldIrql = KfAcquireSpinLock(&Module->ModuleLock.SpinLock);
    Module->PendingOidRequest = Clone;
    KfReleaseSpinLock(&Module->ModuleLock.SpinLock, Module->ModuleLock.OldIrql);

    Status = NdisFOidRequest(Module->FilterHandle, Clone);
    if (Status != NDIS_STATUS_PENDING) {
        // Answered at once: finish through the same path as a later answer,
        // so that the request is completed in one place only.
        FilterOidRequestComplete(FilterModuleContext, Clone, Status);
    }
    return NDIS_STATUS_PENDING;
}

VOID NTAPI FilterOidRequestComplete(NDIS_HANDLE FilterModuleContext, PNDIS_OID_REQUEST OidRequest,
                                    NDIS_STATUS Status) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    PNDIS_OID_REQUEST Clone = OidRequest;
    PNDIS_OID_REQUEST Original = *CloneBackLink(Clone);

    // Cleared under the lock before the clone is freed: a cancel that still
    // found the clone has read everything it needs of it by the time the
    // lock is ours.
    Module->ModuleLock.OldIrql = KfAcquireSpinLock(&Module->ModuleLock.SpinLock);
    Module->PendingOidRequest = NULL;
    KfReleaseSpinLock(&Module->ModuleLock.SpinLock, Module->ModuleLock.OldIrql);

    CopyResultCounters(Original, Clone);

    *CloneBackLink(Clone) = NULL;
    NdisFreeCloneOidRequest(Module->FilterHandle, Clone);

    NdisFOidRequestComplete(Module->FilterHandle, Original, Status);
}

VOID NTAPI FilterCancelOidRequest(NDIS_HANDLE FilterModuleContext, PVOID RequestId) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    BOOLEAN Match = FALSE;

    Module->ModuleLock.OldIrql = KfAcquireSpinLock(&Module->ModuleLock.SpinLock);
    PNDIS_OID_REQUEST Clone = Module->PendingOidRequest;
    if (Clone != NULL) {
        PNDIS_OID_REQUEST Original = *CloneBackLink(Clone);
        Match = (BOOLEAN)(Original != NULL && Original->RequestId == RequestId);
    }
    KfReleaseSpinLock(&Module->ModuleLock.SpinLock, Module->ModuleLock.OldIrql);

    // Only the identifier is passed on: once the lock is released the clone
    // may complete and be freed at any moment. Whatever the driver below
    // does with the cancel reaches the requester through the clone's
    // ordinary completion.
    if (Match) {
        NdisFCancelOidRequest(Module->FilterHandle, RequestId);
    }
}
