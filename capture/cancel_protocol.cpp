// The one point of decision between the parties that can finish a kept
// request: an exchange of the request's CancelRoutine under the system cancel
// spin lock. Whoever takes out a routine owns the request; whoever finds NULL
// leaves the request to its cancel routine.
#include "capture/capture.h"

BOOLEAN InstallCancelRoutine(PIRP Irp, PDRIVER_CANCEL Routine) {
    KIRQL OldIrql;
    BOOLEAN Installed = TRUE;

    IoAcquireCancelSpinLock(&OldIrql);
    IoSetCancelRoutine(Irp, Routine);
    // The platform sets Cancel under this same lock before it looks for a
    // routine. If Cancel is already set, the cancellation came before our
    // routine was in place and found none, so nobody will ever call it: take
    // it back and let the caller finish the request itself.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        Installed = FALSE;
    }
    IoReleaseCancelSpinLock(OldIrql);
    return Installed;
}

BOOLEAN TakeCancelRoutine(PIRP Irp) {
    KIRQL OldIrql;

    IoAcquireCancelSpinLock(&OldIrql);
    PDRIVER_CANCEL Previous = IoSetCancelRoutine(Irp, NULL);
    IoReleaseCancelSpinLock(OldIrql);
    return (BOOLEAN)(Previous != NULL);
}
