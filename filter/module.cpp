// Module lifecycle: the binding of the filter to one adapter, from attach to
// detach, and the two option handlers.
#include "driver/driver.h"
#include "driver/pool_tags.h"
#include "filter/filter.h"

// NDIS hands back the handle and context it was given at registration; any
// other pair means the call is not meant for this driver.
NDIS_STATUS NTAPI FilterSetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext) {
    if (NdisDriverHandle != FilterDriverHandle || DriverContext != (NDIS_HANDLE)SavedDriverObject) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI FilterSetModuleOptions(NDIS_HANDLE FilterModuleContext) {
    (void)FilterModuleContext;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI FilterAttach(NDIS_HANDLE NdisFilterHandle, NDIS_HANDLE FilterDriverContext,
                               PNDIS_FILTER_ATTACH_PARAMETERS AttachParameters) {
    // Both refusals come before the allocation, so a refused binding leaves
    // nothing behind.
    if (FilterDriverContext != (NDIS_HANDLE)SavedDriverObject) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (AttachParameters->MiniportMediaType != NdisMedium802_3 &&
        AttachParameters->MiniportMediaType != NdisMediumWan) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }

    FilterModule* Module = (FilterModule*)NdisAllocateMemoryWithTagPriority(
        NdisFilterHandle, sizeof(FilterModule), FILTER_MODULE_TAG, LowPoolPriority);
    if (Module == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    // Zero-filling leaves ModuleLock free and no OID request recorded.
    memset(Module, 0, sizeof(FilterModule));
    Module->FilterHandle = NdisFilterHandle;

    NDIS_FILTER_ATTRIBUTES Attributes;
    memset(&Attributes, 0, sizeof(Attributes));
    Attributes.Header.Type = NDIS_OBJECT_TYPE_FILTER_ATTRIBUTES;
    Attributes.Header.Revision = NDIS_FILTER_ATTRIBUTES_REVISION_1;
    Attributes.Header.Size = sizeof(NDIS_FILTER_ATTRIBUTES);
    Attributes.Flags = 0;

    NDIS_STATUS Status = NdisFSetAttributes(NdisFilterHandle, (NDIS_HANDLE)Module, &Attributes);
    if (Status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(Module, 0, 0);
        return Status;
    }
    return NDIS_STATUS_SUCCESS;
}

// The record holds nothing but itself: no list, clone or lock outlives the
// handlers that use them.
VOID NTAPI FilterDetach(NDIS_HANDLE FilterModuleContext) {
    NdisFreeMemory(FilterModuleContext, 0, 0);
}

// Nothing to wait for: every received list is indicated or returned before
// the receive handler returns, and everything else passes straight through.
NDIS_STATUS NTAPI FilterPause(NDIS_HANDLE FilterModuleContext, PNDIS_FILTER_PAUSE_PARAMETERS PauseParameters) {
    (void)FilterModuleContext;
    (void)PauseParameters;
    return NDIS_STATUS_SUCCESS;
}

// The first entry of the restart attributes always carries the general
// attributes, so its Oid is not looked at. Only the look-ahead size is set;
// every other attribute reaches the protocols above as the adapter announced it.
NDIS_STATUS NTAPI FilterRestart(NDIS_HANDLE FilterModuleContext, PNDIS_FILTER_RESTART_PARAMETERS RestartParameters) {
    (void)FilterModuleContext;
    PNDIS_RESTART_ATTRIBUTES Attributes = RestartParameters->RestartAttributes;
    if (Attributes != NULL) {
        PNDIS_RESTART_GENERAL_ATTRIBUTES General = (PNDIS_RESTART_GENERAL_ATTRIBUTES)Attributes->Data;
        General->LookaheadSize = FILTER_LOOKAHEAD_SIZE;
    }
    return NDIS_STATUS_SUCCESS;
}
