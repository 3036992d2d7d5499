// Data path: received frames are offered to stream capture one list at a
// time; everything else passes between NDIS and the next driver unchanged.
#include "capture/capture.h"
#include "filter/filter.h"

// A list whose frame capture consumed goes straight back to the miniport;
// every other list is indicated up on its own. Lists are taken apart so that
// each one's fate is decided alone: one stream's frames may sit between
// frames that the protocols above must still see, in their order.
//
// Under NDIS_RECEIVE_FLAGS_RESOURCES the miniport lends the chain only for
// this call and reclaims it, when the call returns, by walking it from its
// head. Each list is therefore linked back to its successor as soon as it
// has been handled: an indication under that flag has returned with the list
// ours again, and a consumed list was never handed on. The chain leaves this
// handler exactly as it came.
VOID NTAPI FilterReceiveNetBufferLists(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                       NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                       ULONG ReceiveFlags) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    (void)NumberOfNetBufferLists;

    PNET_BUFFER_LIST List = NetBufferLists;
    while (List != NULL) {
        // Only the first buffer is looked at: what capture says of it decides
        // for the whole list. Shorter frames cannot hold the headers that
        // classification reads, so they never reach capture.
        BOOLEAN Consumed = FALSE;
        PNET_BUFFER FirstBuffer = NET_BUFFER_LIST_FIRST_NB(List);
        if (FirstBuffer != NULL && NET_BUFFER_DATA_LENGTH(FirstBuffer) >= CAPTURE_THRESHOLD) {
            Consumed = CaptureReceivedFrame(FirstBuffer, NET_BUFFER_DATA_LENGTH(FirstBuffer));
        }

        PNET_BUFFER_LIST Next = NET_BUFFER_LIST_NEXT_NBL(List);
        NET_BUFFER_LIST_NEXT_NBL(List) = NULL;

        if (!Consumed) {
            NdisFIndicateReceiveNetBufferLists(Module->FilterHandle, List, PortNumber, 1, ReceiveFlags);
        } else if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
            NdisFReturnNetBufferLists(Module->FilterHandle, List,
                                      (ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL)
                                          ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL
                                          : 0);
        }
        // A consumed list lent with the resources flag is the miniport's again
        // as soon as this handler returns: it is neither indicated nor returned.

        if (ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) {
            // Lent lists are never kept above, so the list is ours again now
            // and goes back into the chain the miniport will walk. Without the
            // flag an indicated list may already be on its way back down and
            // must not be touched.
            NET_BUFFER_LIST_NEXT_NBL(List) = Next;
        }

        List = Next;
    }
}

VOID NTAPI FilterReturnNetBufferLists(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                      ULONG ReturnFlags) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    NdisFReturnNetBufferLists(Module->FilterHandle, NetBufferLists, ReturnFlags);
}

VOID NTAPI FilterSendNetBufferLists(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                    NDIS_PORT_NUMBER PortNumber, ULONG SendFlags) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    NdisFSendNetBufferLists(Module->FilterHandle, NetBufferLists, PortNumber, SendFlags);
}

// Completed one list at a time, each standing alone.
VOID NTAPI FilterSendNetBufferListsComplete(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                            ULONG SendCompleteFlags) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;

    PNET_BUFFER_LIST List = NetBufferLists;
    while (List != NULL) {
        PNET_BUFFER_LIST Next = NET_BUFFER_LIST_NEXT_NBL(List);
        NET_BUFFER_LIST_NEXT_NBL(List) = NULL;
        NdisFSendNetBufferListsComplete(Module->FilterHandle, List, SendCompleteFlags);
        List = Next;
    }
}

VOID NTAPI FilterCancelSendNetBufferLists(NDIS_HANDLE FilterModuleContext, PVOID CancelId) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    NdisFCancelSendNetBufferLists(Module->FilterHandle, CancelId);
}

VOID NTAPI FilterStatus(NDIS_HANDLE FilterModuleContext, PNDIS_STATUS_INDICATION StatusIndication) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    NdisFIndicateStatus(Module->FilterHandle, StatusIndication);
}

VOID NTAPI FilterDevicePnPEventNotify(NDIS_HANDLE FilterModuleContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    NdisFDevicePnPEventNotify(Module->FilterHandle, NetDevicePnPEvent);
}

NDIS_STATUS NTAPI FilterNetPnPEvent(NDIS_HANDLE FilterModuleContext,
                                    PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification) {
    FilterModule* Module = (FilterModule*)FilterModuleContext;
    return NdisFNetPnPEvent(Module->FilterHandle, NetPnPEventNotification);
}
