// A driver image for the loader's tests that imports a real ntoskrnl.exe
// export the emulated kernel does not provide: the load must be refused,
// naming it.
#include "platform/kernel.h"

EXTERN_C VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);

EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    if (DriverObject == NULL) KeBugCheckEx(0xDEAD, (ULONG_PTR)RegistryPath, 0, 0, 0);
    return STATUS_SUCCESS;
}
