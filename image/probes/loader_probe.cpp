// A small driver image for the loader's tests. Its globals are reached
// through base relocations (a pointer in data, addresses in code), it
// imports from ntoskrnl.exe and hal.dll, and its DriverEntry reports through
// the driver object: the unload routine it installs and the status it
// returns depend on every import and relocation having been applied.
#include "platform/kernel.h"

LONG ProbeCounter = 41;
LONG* ProbeCounterAddress = &ProbeCounter;  // relocated in .data
KSPIN_LOCK ProbeLock;                        // in .bss
PDRIVER_OBJECT ProbeDriver;

static VOID NTAPI ProbeUnload(PDRIVER_OBJECT DriverObject) {
    InterlockedDecrement(ProbeCounterAddress);
    DriverObject->DriverUnload = NULL;
}

EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (VOID)RegistryPath;
    KeInitializeSpinLock(&ProbeLock);
    KIRQL OldIrql = KfAcquireSpinLock(&ProbeLock);
    LONG Now = InterlockedIncrement(ProbeCounterAddress);
    KfReleaseSpinLock(&ProbeLock, OldIrql);
    ProbeDriver = DriverObject;
    DriverObject->DriverUnload = ProbeUnload;
    return Now == 42 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
