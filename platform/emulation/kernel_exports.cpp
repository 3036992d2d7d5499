// The services the emulated kernel offers to a driver image, by the DLL and
// name the image imports them under. A loader resolves an image's imports
// here and nowhere else: an import missing from this table refuses the load.
#include <cstring>

#include "platform/emulation/internal.h"

namespace {

// The image's memcpy and memset come from ntoskrnl.exe; here they are the C
// library's, entered through functions of the emulated kernel so that they
// too realign the stack of an image caller (see CMakeLists.txt).
void* ImageMemcpy(void* Destination, const void* Source, std::size_t Length) {
    return std::memcpy(Destination, Source, Length);
}

void* ImageMemset(void* Destination, int Value, std::size_t Length) { return std::memset(Destination, Value, Length); }

template <typename Function>
const void* Address(Function* Service) {
    return reinterpret_cast<const void*>(Service);
}

#define NTOSKRNL(Name) {"ntoskrnl.exe", #Name, Address(&Name)}
#define HAL(Name) {"hal.dll", #Name, Address(&Name)}
#define NDIS(Name) {"ndis.sys", #Name, Address(&Name)}

const kestrel::emu::KernelExport Exports[] = {
    NTOSKRNL(ExAllocatePoolWithTag),
    NTOSKRNL(ExFreePoolWithTag),
    NTOSKRNL(ExfInterlockedInsertTailList),
    NTOSKRNL(ExfInterlockedRemoveHeadList),
    NTOSKRNL(InterlockedDecrement),
    NTOSKRNL(InterlockedExchange),
    NTOSKRNL(InterlockedIncrement),
    NTOSKRNL(IoAcquireCancelSpinLock),
    NTOSKRNL(IoReleaseCancelSpinLock),
    NTOSKRNL(IofCompleteRequest),
    NTOSKRNL(MmMapLockedPagesSpecifyCache),
    NTOSKRNL(RtlInitUnicodeString),
    {"ntoskrnl.exe", "memcpy", Address(&ImageMemcpy)},
    {"ntoskrnl.exe", "memset", Address(&ImageMemset)},
    HAL(KfAcquireSpinLock),
    HAL(KfReleaseSpinLock),
    NDIS(NdisAllocateMemoryWithTagPriority),
    NDIS(NdisFreeMemory),
    NDIS(NdisInitializeReadWriteLock),
    NDIS(NdisAcquireReadWriteLock),
    NDIS(NdisReleaseReadWriteLock),
    NDIS(NdisGetDataBuffer),
    NDIS(NdisAllocateCloneOidRequest),
    NDIS(NdisFreeCloneOidRequest),
    NDIS(NdisFOidRequest),
    NDIS(NdisFOidRequestComplete),
    NDIS(NdisFCancelOidRequest),
    NDIS(NdisFRegisterFilterDriver),
    NDIS(NdisFDeregisterFilterDriver),
    NDIS(NdisFSetAttributes),
    NDIS(NdisFSendNetBufferLists),
    NDIS(NdisFSendNetBufferListsComplete),
    NDIS(NdisFCancelSendNetBufferLists),
    NDIS(NdisFIndicateReceiveNetBufferLists),
    NDIS(NdisFReturnNetBufferLists),
    NDIS(NdisFIndicateStatus),
    NDIS(NdisFDevicePnPEventNotify),
    NDIS(NdisFNetPnPEvent),
    NDIS(NdisRegisterDeviceEx),
    NDIS(NdisDeregisterDeviceEx),
};

}  // namespace

namespace kestrel::emu {

std::span<const KernelExport> KernelExports() { return Exports; }

}  // namespace kestrel::emu
