#include "tests/support/request_recorder.h"

#include <cstring>

namespace kestrel::test {

RequestRecorder::RequestRecorder() { emu::SetIoHost(this); }

RequestRecorder::~RequestRecorder() { emu::SetIoHost(nullptr); }

NDIS_STATUS RequestRecorder::RegisterDevice(NDIS_HANDLE, const NDIS_DEVICE_OBJECT_ATTRIBUTES&, PDEVICE_OBJECT*,
                                            NDIS_HANDLE*) {
    return NDIS_STATUS_FAILURE;
}

void RequestRecorder::DeregisterDevice(NDIS_HANDLE) {}

void RequestRecorder::Track(PIRP Irp) {
    std::lock_guard<std::mutex> Guard(Lock);
    Pending.insert(Irp);
}

void RequestRecorder::RequestCompleted(PIRP Irp) {
    CompletedRequest Record;
    Record.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    Record.Status = Irp->IoStatus.Status;
    Record.Information = Irp->IoStatus.Information;
    if (Record.SystemBuffer != nullptr) {
        std::memcpy(&Record.Range, Record.SystemBuffer, sizeof(Record.Range));
    }

    std::unique_lock<std::mutex> Guard(Lock);
    // A cancellation of this very request on another thread is inside
    // IoCancelIrp: wait until it is out, as the I/O manager's reference keeps
    // the request alive for it. The cancelling thread itself completes freely.
    CancelDone.wait(Guard, [&] { return BeingCancelled != Irp || Canceller == std::this_thread::get_id(); });
    Pending.erase(Irp);
    Log.push_back(Record);
}

bool RequestRecorder::CancelIfPending(PIRP Irp) {
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (Pending.count(Irp) == 0) {
            return false;
        }
        BeingCancelled = Irp;
        Canceller = std::this_thread::get_id();
    }
    emu::IoCancelIrp(Irp);
    {
        std::lock_guard<std::mutex> Guard(Lock);
        BeingCancelled = nullptr;
        Canceller = std::thread::id();
    }
    CancelDone.notify_all();
    return true;
}

std::vector<CompletedRequest> RequestRecorder::Completed() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Log;
}

std::vector<CompletedRequest> RequestRecorder::CompletionsOf(const void* SystemBuffer) const {
    std::lock_guard<std::mutex> Guard(Lock);
    std::vector<CompletedRequest> Found;
    for (const CompletedRequest& Record : Log) {
        if (Record.SystemBuffer == SystemBuffer) Found.push_back(Record);
    }
    return Found;
}

std::size_t RequestRecorder::CompletedCount() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Log.size();
}

}  // namespace kestrel::test
