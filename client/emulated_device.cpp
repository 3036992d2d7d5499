/*
 * Carries the client's device interface over the I/O manager of the simulated machine.
 * OpenEmulatedDevice wraps a freshly opened handle in an EmulatedDevice, which closes it when
 * destroyed, and Send starts an EmulatedRequest that borrows the same handle and holds its own
 * completion state. A request that is still pending uses the handle and the I/O manager in its
 * destructor, so both must outlast it.
 */
#include "client/emulated_device.h"

#include <string>

namespace kestrel::client {
namespace {

class EmulatedRequest final : public Request {
public:
    EmulatedRequest(machine::IoManager& Io, machine::Handle File, std::uint32_t Code, const void* Input,
                    std::size_t InputLength, void* Output, std::size_t OutputLength)
        : Io(Io), File(File) {
        // Lengths one request cannot describe are refused before it is built.
        const ULONG InputBytes = RequestLength(Code, InputLength);
        const ULONG OutputBytes = RequestLength(Code, OutputLength);
        // The I/O manager copies the input into the request before this returns.
        Io.DeviceIoControl(File, Code, Input, InputBytes, Output, OutputBytes, Done);
    }

    // A pending operation still refers to Done, a member of this object. Cancelling alone is not
    // enough: the wait keeps Done alive until the operation has really ended.
    ~EmulatedRequest() override {
        if (!Done.IsComplete()) {
            Io.CancelIoEx(File, &Done);
            Done.Wait();
        }
    }

    // The largest milliseconds value means no limit and takes the untimed wait. nullopt means the
    // time ran out; the request stays pending and can be waited for again or cancelled.
    std::optional<Completion> Wait(std::chrono::milliseconds Timeout) override {
        std::optional<machine::IoResult> Result =
            Timeout == std::chrono::milliseconds::max() ? std::optional(Done.Wait()) : Done.WaitFor(Timeout);
        if (!Result) return std::nullopt;
        return Completion{static_cast<std::uint32_t>(Result->Status), static_cast<std::size_t>(Result->Information)};
    }

    void Cancel() override { Io.CancelIoEx(File, &Done); }

private:
    machine::IoManager& Io;
    machine::Handle File;
    machine::Overlapped Done;
};

class EmulatedDevice final : public DeviceHandle {
public:
    EmulatedDevice(machine::IoManager& Io, machine::Handle File) : Io(Io), File(File) {}
    ~EmulatedDevice() override { Io.CloseHandle(File); }

    std::unique_ptr<Request> Send(std::uint32_t Code, const void* Input, std::size_t InputLength, void* Output,
                                  std::size_t OutputLength) override {
        return std::make_unique<EmulatedRequest>(Io, File, Code, Input, InputLength, Output, OutputLength);
    }

    void* AllocateBuffer(std::size_t Length) override {
        void* Buffer = machine::IoManager::VirtualAlloc(Length);
        if (!Buffer) {
            throw Error("VirtualAlloc", "the machine cannot give a buffer of " + std::to_string(Length) + " bytes");
        }
        return Buffer;
    }
    // The length goes unused because VirtualFree needs just the address.
    void FreeBuffer(void* Buffer, std::size_t) override { machine::IoManager::VirtualFree(Buffer); }

private:
    machine::IoManager& Io;
    machine::Handle File;
};

}  // namespace

std::unique_ptr<DeviceHandle> OpenEmulatedDevice(machine::IoManager& Io) {
    machine::IoManager::OpenResult Opened = Io.OpenFile(KESTREL_USER_PATH);
    if (Opened.File == machine::InvalidHandle) {
        throw Error("CreateFile " KESTREL_USER_PATH, static_cast<std::uint32_t>(Opened.Status));
    }
    return std::make_unique<EmulatedDevice>(Io, Opened.File);
}

}  // namespace kestrel::client
