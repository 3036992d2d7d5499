// The two exchanges of the cancel-routine protocol on a pending request of
// their own: whoever takes the routine out owns the request.
#include "tests/capture/capture_fixture.h"

namespace kestrel::test {
namespace {

NTSTATUS NTAPI KeepPending(PDEVICE_OBJECT, PIRP Irp) {
    IoMarkIrpPending(Irp);
    return STATUS_PENDING;
}

VOID NTAPI CompleteAsCancelled(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
}

class CancelProtocolTest : public CaptureTest {
protected:
    // A request sent and kept pending, with no cancel routine yet.
    PIRP SendPending() {
        PIRP Irp = emu::AllocateIrp();
        Irp->AssociatedIrp.SystemBuffer = Output.data() + Sent++ * 8;
        Recorder.Track(Irp);
        EXPECT_EQ(emu::CallDriver(KeepPending, &Device, Irp), STATUS_PENDING);
        return Irp;
    }
    void Complete(PIRP Irp, NTSTATUS Status) {
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = Status;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    std::vector<CompletedRequest> CompletionsOf(std::size_t Index) {
        return Recorder.CompletionsOf(Output.data() + Index * 8);
    }

    std::array<std::uint8_t, 64> Output{};
    std::size_t Sent = 0;
};

TEST_F(CancelProtocolTest, TakingTheRoutineOutLeavesCancellationNothingToCall) {
    PIRP Irp = SendPending();
    EXPECT_TRUE(InstallCancelRoutine(Irp, CompleteAsCancelled));
    EXPECT_TRUE(TakeCancelRoutine(Irp));
    EXPECT_FALSE(TakeCancelRoutine(Irp));  // nothing left to take

    EXPECT_TRUE(Recorder.CancelIfPending(Irp));  // the platform finds no routine
    EXPECT_TRUE(CompletionsOf(0).empty());

    Complete(Irp, STATUS_SUCCESS);  // ours to complete
    ASSERT_EQ(CompletionsOf(0).size(), 1u);
    EXPECT_EQ(CompletionsOf(0)[0].Status, STATUS_SUCCESS);
}

TEST_F(CancelProtocolTest, AnInstalledRoutineIsCalledByCancellation) {
    PIRP Irp = SendPending();
    EXPECT_TRUE(InstallCancelRoutine(Irp, CompleteAsCancelled));
    EXPECT_TRUE(Recorder.CancelIfPending(Irp));
    ASSERT_EQ(CompletionsOf(0).size(), 1u);
    EXPECT_EQ(CompletionsOf(0)[0].Status, STATUS_CANCELLED);
}

TEST_F(CancelProtocolTest, InstallingOnAnAlreadyCancelledRequestTakesTheRoutineBack) {
    PIRP Irp = SendPending();
    EXPECT_TRUE(Recorder.CancelIfPending(Irp));  // before any routine: only the flag is set
    EXPECT_TRUE(CompletionsOf(0).empty());

    EXPECT_FALSE(InstallCancelRoutine(Irp, CompleteAsCancelled));
    EXPECT_EQ(Irp->CancelRoutine, nullptr);  // taken back: completion with a routine would be a fault
    EXPECT_TRUE(CompletionsOf(0).empty());
    Complete(Irp, STATUS_CANCELLED);
    EXPECT_EQ(CompletionsOf(0).size(), 1u);
}

}  // namespace
}  // namespace kestrel::test
