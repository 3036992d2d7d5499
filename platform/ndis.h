// NDIS 6.0 services as the filter driver sees them: filter and device
// registration, the filter handler roles and their pass-through calls,
// network buffer lists and access to frame data, OID request clones and
// read-write locks. Only the members the driver uses are declared.
#pragma once

#include "kernel.h"

typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef int NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;
typedef ULONG NDIS_PORT_NUMBER;
typedef ULONG NDIS_OID;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
#define NDIS_STATUS_PENDING ((NDIS_STATUS)STATUS_PENDING)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)STATUS_UNSUCCESSFUL)
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)STATUS_INVALID_PARAMETER)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BB)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC0000240)

// ---------------------------------------------------------------------------
// Object headers
// ---------------------------------------------------------------------------
typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES 0x85
#define NDIS_OBJECT_TYPE_FILTER_DRIVER_CHARACTERISTICS 0x8B
#define NDIS_OBJECT_TYPE_FILTER_ATTRIBUTES 0x8D
#define NDIS_OBJECT_TYPE_FILTER_ATTACH_PARAMETERS 0x99
#define NDIS_OBJECT_TYPE_FILTER_PAUSE_PARAMETERS 0x9A
#define NDIS_OBJECT_TYPE_FILTER_RESTART_PARAMETERS 0x9B
#define NDIS_OBJECT_TYPE_OID_REQUEST 0x96
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_RESTART_GENERAL_ATTRIBUTES 0x9F

// ---------------------------------------------------------------------------
// Memory from NDIS. Allocation gives NULL when memory is short; both at
// IRQL <= DISPATCH_LEVEL.
// ---------------------------------------------------------------------------
typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority = 0,
    NormalPoolPriority = 16,
    HighPoolPriority = 32,
} EX_POOL_PRIORITY;

EXTERN_C PVOID NTAPI NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag,
                                                       EX_POOL_PRIORITY Priority);
EXTERN_C VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------
typedef struct _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

// Many readers or one writer. Readers count themselves in one of several
// reference counts, each on its own cache line, so that readers on different
// processors do not share a line; a writer waits for all counts to drain.
#define NDIS_RW_LOCK_REFCOUNTS 16

typedef struct _NDIS_RW_LOCK_REFCOUNT {
    volatile LONG Count;
    UCHAR Pad[60];
} NDIS_RW_LOCK_REFCOUNT;

typedef struct _NDIS_RW_LOCK {
    volatile LONG Writer;  // 1 while a writer holds or is taking the lock
    UCHAR Pad[60];
    NDIS_RW_LOCK_REFCOUNT RefCount[NDIS_RW_LOCK_REFCOUNTS];
} NDIS_RW_LOCK, *PNDIS_RW_LOCK;

// The caller's own record of one hold: which reference count it took (or
// that it holds for writing) and the level to restore at release.
typedef struct _LOCK_STATE {
    USHORT LockState;
    KIRQL OldIrql;
} LOCK_STATE, *PLOCK_STATE;

// Any IRQL; the lock is free afterwards.
EXTERN_C VOID NTAPI NdisInitializeReadWriteLock(PNDIS_RW_LOCK Lock);
// IRQL <= DISPATCH_LEVEL; raises to DISPATCH_LEVEL for as long as the lock is held.
EXTERN_C VOID NTAPI NdisAcquireReadWriteLock(PNDIS_RW_LOCK Lock, BOOLEAN fWrite, PLOCK_STATE LockState);
EXTERN_C VOID NTAPI NdisReleaseReadWriteLock(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState);

// ---------------------------------------------------------------------------
// Network buffer lists
// ---------------------------------------------------------------------------
typedef struct _NET_BUFFER {
    struct _NET_BUFFER* Next;
    PMDL CurrentMdl;         // the MDL holding the first byte of data
    ULONG CurrentMdlOffset;  // offset of that byte within CurrentMdl
    ULONG DataLength;        // bytes of data, from CurrentMdl/CurrentMdlOffset on
    PMDL MdlChain;
    ULONG DataOffset;        // offset of the first byte of data from the start of MdlChain
} NET_BUFFER, *PNET_BUFFER;

typedef struct _NET_BUFFER_LIST {
    struct _NET_BUFFER_LIST* Next;
    PNET_BUFFER FirstNetBuffer;
    NDIS_HANDLE SourceHandle;
    PVOID MiniportReserved[2];
    PVOID ProtocolReserved[4];
    ULONG Flags;
    NDIS_STATUS Status;
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_LIST_NEXT_NBL(Nbl) ((Nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(Nbl) ((Nbl)->FirstNetBuffer)
#define NET_BUFFER_NEXT_NB(Nb) ((Nb)->Next)
#define NET_BUFFER_FIRST_MDL(Nb) ((Nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(Nb) ((Nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(Nb) ((Nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(Nb) ((Nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(Nb) ((Nb)->DataOffset)

// Receive, return, send and send-complete flags
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002
#define NDIS_RECEIVE_FLAGS_SINGLE_ETHER_TYPE 0x00000100
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001

// Gives the first BytesNeeded bytes of the buffer's data in one piece: their
// address in place when they are contiguous; otherwise, when Storage is given,
// a copy of them in Storage (and Storage is returned); otherwise NULL. NULL too
// when the data is shorter than BytesNeeded or a page cannot be mapped.
// IRQL <= DISPATCH_LEVEL.
EXTERN_C PVOID NTAPI NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage,
                                       UINT AlignMultiple, UINT AlignOffset);

// ---------------------------------------------------------------------------
// Filter attach, pause and restart parameters
// ---------------------------------------------------------------------------
typedef enum _NDIS_MEDIUM {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
    NdisMediumArcnetRaw = 6,
    NdisMediumArcnet878_2 = 7,
    NdisMediumAtm = 8,
    NdisMediumWirelessWan = 9,
    NdisMediumIrda = 10,
    NdisMediumBpc = 11,
    NdisMediumCoWan = 12,
    NdisMedium1394 = 13,
    NdisMediumInfiniBand = 14,
    NdisMediumTunnel = 15,
    NdisMediumNative802_11 = 16,
    NdisMediumLoopback = 17,
    NdisMediumWiMAX = 18,
    NdisMediumIP = 19,
} NDIS_MEDIUM;

typedef struct _NDIS_FILTER_ATTACH_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG IfIndex;
    PNDIS_STRING BaseMiniportName;
    NDIS_MEDIUM MiniportMediaType;
} NDIS_FILTER_ATTACH_PARAMETERS, *PNDIS_FILTER_ATTACH_PARAMETERS;

typedef struct _NDIS_FILTER_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
} NDIS_FILTER_PAUSE_PARAMETERS, *PNDIS_FILTER_PAUSE_PARAMETERS;

typedef struct _NDIS_RESTART_ATTRIBUTES {
    struct _NDIS_RESTART_ATTRIBUTES* Next;
    NDIS_OID Oid;
    ULONG DataLength;
    UCHAR Data[1];  // DataLength bytes; for the first entry, NDIS_RESTART_GENERAL_ATTRIBUTES
} NDIS_RESTART_ATTRIBUTES, *PNDIS_RESTART_ATTRIBUTES;

#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32

typedef struct _NDIS_RESTART_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG MtuSize;
    ULONGLONG MaxXmitLinkSpeed;
    ULONGLONG MaxRcvLinkSpeed;
    ULONG LookaheadSize;
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    USHORT MacAddressLength;
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    ULONG PhysicalMediumType;
    ULONG AccessType;
    ULONG DirectionType;
    ULONG ConnectionType;
    ULONG IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
} NDIS_RESTART_GENERAL_ATTRIBUTES, *PNDIS_RESTART_GENERAL_ATTRIBUTES;

typedef struct _NDIS_FILTER_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_MEDIUM MiniportMediaType;
    PNDIS_RESTART_ATTRIBUTES RestartAttributes;
} NDIS_FILTER_RESTART_PARAMETERS, *PNDIS_FILTER_RESTART_PARAMETERS;

typedef struct _NDIS_FILTER_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
} NDIS_FILTER_ATTRIBUTES, *PNDIS_FILTER_ATTRIBUTES;

#define NDIS_FILTER_ATTRIBUTES_REVISION_1 1
static_assert(sizeof(NDIS_FILTER_ATTRIBUTES) == 8, "filter attributes are 8 bytes");

// ---------------------------------------------------------------------------
// OID requests
// ---------------------------------------------------------------------------
typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
} NDIS_REQUEST_TYPE;

typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    union _REQUEST_DATA {
        struct _QUERY {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct _SET {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        struct _METHOD {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    UCHAR NdisReserved[16 * sizeof(PVOID)];
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR SourceReserved[2 * sizeof(PVOID)];  // for the driver that issued the request
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;

#define NDIS_OID_REQUEST_REVISION_1 1

// Allocates a copy of OidRequest (the same type, port, identifiers and DATA;
// the information buffer is shared) from memory tagged PoolTag.
EXTERN_C NDIS_STATUS NTAPI NdisAllocateCloneOidRequest(NDIS_HANDLE SourceHandle, PNDIS_OID_REQUEST OidRequest,
                                                       UINT PoolTag, PNDIS_OID_REQUEST* ClonedOidRequest);
EXTERN_C VOID NTAPI NdisFreeCloneOidRequest(NDIS_HANDLE SourceHandle, PNDIS_OID_REQUEST Request);
// NDIS_STATUS_PENDING, or the final status of a request answered at once.
EXTERN_C NDIS_STATUS NTAPI NdisFOidRequest(NDIS_HANDLE NdisFilterHandle, PNDIS_OID_REQUEST OidRequest);
EXTERN_C VOID NTAPI NdisFOidRequestComplete(NDIS_HANDLE NdisFilterHandle, PNDIS_OID_REQUEST OidRequest,
                                            NDIS_STATUS Status);
EXTERN_C VOID NTAPI NdisFCancelOidRequest(NDIS_HANDLE NdisFilterHandle, PVOID RequestId);

// ---------------------------------------------------------------------------
// Status indications and PnP events (opaque to the filter: passed on as they are)
// ---------------------------------------------------------------------------
typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;

typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    ULONG DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

typedef struct _NET_PNP_EVENT {
    ULONG NetEvent;
    PVOID Buffer;
    ULONG BufferLength;
} NET_PNP_EVENT, *PNET_PNP_EVENT;

typedef struct _NET_PNP_EVENT_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NET_PNP_EVENT NetPnPEvent;
} NET_PNP_EVENT_NOTIFICATION, *PNET_PNP_EVENT_NOTIFICATION;

// ---------------------------------------------------------------------------
// Filter handler roles. A handler is declared by its role before it is
// defined (FILTER_ATTACH FilterAttach;), so a signature that drifts from the
// role does not compile.
// ---------------------------------------------------------------------------
typedef NDIS_STATUS NTAPI FILTER_SET_OPTIONS(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
typedef NDIS_STATUS NTAPI FILTER_SET_MODULE_OPTIONS(NDIS_HANDLE FilterModuleContext);
typedef NDIS_STATUS NTAPI FILTER_ATTACH(NDIS_HANDLE NdisFilterHandle, NDIS_HANDLE FilterDriverContext,
                                        PNDIS_FILTER_ATTACH_PARAMETERS AttachParameters);
typedef VOID NTAPI FILTER_DETACH(NDIS_HANDLE FilterModuleContext);
typedef NDIS_STATUS NTAPI FILTER_RESTART(NDIS_HANDLE FilterModuleContext,
                                         PNDIS_FILTER_RESTART_PARAMETERS RestartParameters);
typedef NDIS_STATUS NTAPI FILTER_PAUSE(NDIS_HANDLE FilterModuleContext,
                                       PNDIS_FILTER_PAUSE_PARAMETERS PauseParameters);
typedef VOID NTAPI FILTER_SEND_NET_BUFFER_LISTS(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
typedef VOID NTAPI FILTER_SEND_NET_BUFFER_LISTS_COMPLETE(NDIS_HANDLE FilterModuleContext,
                                                         PNET_BUFFER_LIST NetBufferLists, ULONG SendCompleteFlags);
typedef VOID NTAPI FILTER_CANCEL_SEND_NET_BUFFER_LISTS(NDIS_HANDLE FilterModuleContext, PVOID CancelId);
typedef VOID NTAPI FILTER_RECEIVE_NET_BUFFER_LISTS(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                                   NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                                   ULONG ReceiveFlags);
typedef VOID NTAPI FILTER_RETURN_NET_BUFFER_LISTS(NDIS_HANDLE FilterModuleContext, PNET_BUFFER_LIST NetBufferLists,
                                                  ULONG ReturnFlags);
typedef NDIS_STATUS NTAPI FILTER_OID_REQUEST(NDIS_HANDLE FilterModuleContext, PNDIS_OID_REQUEST OidRequest);
typedef VOID NTAPI FILTER_OID_REQUEST_COMPLETE(NDIS_HANDLE FilterModuleContext, PNDIS_OID_REQUEST OidRequest,
                                               NDIS_STATUS Status);
typedef VOID NTAPI FILTER_CANCEL_OID_REQUEST(NDIS_HANDLE FilterModuleContext, PVOID RequestId);
typedef VOID NTAPI FILTER_DEVICE_PNP_EVENT_NOTIFY(NDIS_HANDLE FilterModuleContext,
                                                  PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
typedef NDIS_STATUS NTAPI FILTER_NET_PNP_EVENT(NDIS_HANDLE FilterModuleContext,
                                               PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification);
typedef VOID NTAPI FILTER_STATUS(NDIS_HANDLE FilterModuleContext, PNDIS_STATUS_INDICATION StatusIndication);

// ---------------------------------------------------------------------------
// Filter driver registration
// ---------------------------------------------------------------------------
typedef struct _NDIS_FILTER_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    NDIS_STRING FriendlyName;
    NDIS_STRING UniqueName;
    NDIS_STRING ServiceName;
    FILTER_SET_OPTIONS* SetOptionsHandler;
    FILTER_SET_MODULE_OPTIONS* SetFilterModuleOptionsHandler;
    FILTER_ATTACH* AttachHandler;
    FILTER_DETACH* DetachHandler;
    FILTER_RESTART* RestartHandler;
    FILTER_PAUSE* PauseHandler;
    FILTER_SEND_NET_BUFFER_LISTS* SendNetBufferListsHandler;
    FILTER_SEND_NET_BUFFER_LISTS_COMPLETE* SendNetBufferListsCompleteHandler;
    FILTER_CANCEL_SEND_NET_BUFFER_LISTS* CancelSendNetBufferListsHandler;
    FILTER_RECEIVE_NET_BUFFER_LISTS* ReceiveNetBufferListsHandler;
    FILTER_RETURN_NET_BUFFER_LISTS* ReturnNetBufferListsHandler;
    FILTER_OID_REQUEST* OidRequestHandler;
    FILTER_OID_REQUEST_COMPLETE* OidRequestCompleteHandler;
    FILTER_CANCEL_OID_REQUEST* CancelOidRequestHandler;
    FILTER_DEVICE_PNP_EVENT_NOTIFY* DevicePnPEventNotifyHandler;
    FILTER_NET_PNP_EVENT* NetPnPEventHandler;
    FILTER_STATUS* StatusHandler;
} NDIS_FILTER_DRIVER_CHARACTERISTICS, *PNDIS_FILTER_DRIVER_CHARACTERISTICS;

#define NDIS_FILTER_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_FILTER_DRIVER_CHARACTERISTICS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_FILTER_DRIVER_CHARACTERISTICS, StatusHandler)

// PASSIVE_LEVEL. The handle is stored in *NdisFilterDriverHandle before any
// handler is called.
EXTERN_C NDIS_STATUS NTAPI NdisFRegisterFilterDriver(PDRIVER_OBJECT DriverObject, NDIS_HANDLE FilterDriverContext,
                                                     PNDIS_FILTER_DRIVER_CHARACTERISTICS FilterDriverCharacteristics,
                                                     PNDIS_HANDLE NdisFilterDriverHandle);
// PASSIVE_LEVEL. Every module of the driver is detached when this returns.
EXTERN_C VOID NTAPI NdisFDeregisterFilterDriver(NDIS_HANDLE NdisFilterDriverHandle);
// Called from the attach handler to announce the module context.
EXTERN_C NDIS_STATUS NTAPI NdisFSetAttributes(NDIS_HANDLE NdisFilterHandle, NDIS_HANDLE FilterModuleContext,
                                              PNDIS_FILTER_ATTRIBUTES FilterAttributes);

// ---------------------------------------------------------------------------
// Pass-through calls of a filter module (IRQL <= DISPATCH_LEVEL)
// ---------------------------------------------------------------------------
EXTERN_C VOID NTAPI NdisFSendNetBufferLists(NDIS_HANDLE NdisFilterHandle, PNET_BUFFER_LIST NetBufferLists,
                                            NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
EXTERN_C VOID NTAPI NdisFSendNetBufferListsComplete(NDIS_HANDLE NdisFilterHandle, PNET_BUFFER_LIST NetBufferLists,
                                                    ULONG SendCompleteFlags);
EXTERN_C VOID NTAPI NdisFCancelSendNetBufferLists(NDIS_HANDLE NdisFilterHandle, PVOID CancelId);
EXTERN_C VOID NTAPI NdisFIndicateReceiveNetBufferLists(NDIS_HANDLE NdisFilterHandle, PNET_BUFFER_LIST NetBufferLists,
                                                       NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                                       ULONG ReceiveFlags);
EXTERN_C VOID NTAPI NdisFReturnNetBufferLists(NDIS_HANDLE NdisFilterHandle, PNET_BUFFER_LIST NetBufferLists,
                                              ULONG ReturnFlags);
EXTERN_C VOID NTAPI NdisFIndicateStatus(NDIS_HANDLE NdisFilterHandle, PNDIS_STATUS_INDICATION StatusIndication);
EXTERN_C VOID NTAPI NdisFDevicePnPEventNotify(NDIS_HANDLE NdisFilterHandle, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
EXTERN_C NDIS_STATUS NTAPI NdisFNetPnPEvent(NDIS_HANDLE NdisFilterHandle,
                                            PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification);

// ---------------------------------------------------------------------------
// Control device registration (PASSIVE_LEVEL)
// ---------------------------------------------------------------------------
typedef struct _NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    PNDIS_STRING DeviceName;
    PNDIS_STRING SymbolicName;
    PDRIVER_DISPATCH* MajorFunctions;  // IRP_MJ_MAXIMUM_FUNCTION + 1 entries
    ULONG ExtensionSize;
    PCUNICODE_STRING DefaultSDDLString;
    const void* DeviceClassGuid;
} NDIS_DEVICE_OBJECT_ATTRIBUTES, *PNDIS_DEVICE_OBJECT_ATTRIBUTES;

#define NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 1
#define NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_DEVICE_OBJECT_ATTRIBUTES, DeviceClassGuid)

EXTERN_C NDIS_STATUS NTAPI NdisRegisterDeviceEx(NDIS_HANDLE NdisHandle,
                                                PNDIS_DEVICE_OBJECT_ATTRIBUTES DeviceObjectAttributes,
                                                PDEVICE_OBJECT* pDeviceObject, PNDIS_HANDLE NdisDeviceHandle);
EXTERN_C VOID NTAPI NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle);
