#include "client/win32_device.h"

#include <windows.h>

#include <string>

namespace kestrel::client {
namespace {

// For a request refused at once, Windows reports a Win32 error rather than
// the driver's status; map back the ones this driver's refusals turn into.
std::uint32_t StatusFromWin32Error(DWORD ErrorCode) {
    switch (ErrorCode) {
    case ERROR_INVALID_PARAMETER: return 0xC000000D;    // STATUS_INVALID_PARAMETER
    case ERROR_GEN_FAILURE: return 0xC0000001;          // STATUS_UNSUCCESSFUL
    case ERROR_INVALID_FUNCTION: return 0xC0000010;     // STATUS_INVALID_DEVICE_REQUEST
    case ERROR_NO_SYSTEM_RESOURCES: return 0xC000009A;  // STATUS_INSUFFICIENT_RESOURCES
    case ERROR_OPERATION_ABORTED: return 0xC0000120;    // STATUS_CANCELLED
    default: return 0xC0000001;
    }
}

class Win32Request final : public Request {
public:
    Win32Request(HANDLE Device, std::uint32_t Code, const void* Input, std::size_t InputLength, void* Output,
                 std::size_t OutputLength)
        : Device(Device),
          // Lengths one request cannot describe are refused before anything is built.
          InputBytes(RequestLength(Code, InputLength)),
          OutputBytes(RequestLength(Code, OutputLength)),
          InputCopy(static_cast<const char*>(Input), static_cast<const char*>(Input) + InputLength) {
        Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!Overlapped.hEvent) throw Error(RequestName(Code), "CreateEvent: error " + std::to_string(GetLastError()));
        DWORD Returned = 0;
        BOOL Ok = DeviceIoControl(Device, Code, InputCopy.empty() ? nullptr : InputCopy.data(), InputBytes, Output,
                                  OutputBytes, &Returned, &Overlapped);
        if (!Ok) {
            DWORD ErrorCode = GetLastError();
            if (ErrorCode != ERROR_IO_PENDING) {
                Failed = true;
                FailureStatus = StatusFromWin32Error(ErrorCode);
            }
        }
    }

    ~Win32Request() override {
        if (!Ended) {
            CancelIoEx(Device, &Overlapped);
            DWORD Transferred;
            GetOverlappedResult(Device, &Overlapped, &Transferred, TRUE);
        }
        CloseHandle(Overlapped.hEvent);
    }

    std::optional<Completion> Wait(std::chrono::milliseconds Timeout) override {
        if (Failed) {
            Ended = true;
            return Completion{FailureStatus, 0};
        }
        DWORD Milliseconds =
            Timeout == std::chrono::milliseconds::max() ? INFINITE : static_cast<DWORD>(Timeout.count());
        if (WaitForSingleObject(Overlapped.hEvent, Milliseconds) != WAIT_OBJECT_0) return std::nullopt;
        Ended = true;
        // Internal and InternalHigh hold the request's NTSTATUS and Information.
        return Completion{static_cast<std::uint32_t>(Overlapped.Internal),
                          static_cast<std::size_t>(Overlapped.InternalHigh)};
    }

    void Cancel() override { CancelIoEx(Device, &Overlapped); }

private:
    HANDLE Device;
    DWORD InputBytes;
    DWORD OutputBytes;
    std::string InputCopy;
    OVERLAPPED Overlapped{};
    bool Failed = false;
    std::uint32_t FailureStatus = 0;
    bool Ended = false;
};

class Win32Device final : public DeviceHandle {
public:
    explicit Win32Device(HANDLE Device) : Device(Device) {}
    ~Win32Device() override { CloseHandle(Device); }

    std::unique_ptr<Request> Send(std::uint32_t Code, const void* Input, std::size_t InputLength, void* Output,
                                  std::size_t OutputLength) override {
        return std::make_unique<Win32Request>(Device, Code, Input, InputLength, Output, OutputLength);
    }

    void* AllocateBuffer(std::size_t Length) override {
        void* Buffer = VirtualAlloc(nullptr, Length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!Buffer) throw Error("VirtualAlloc", "error " + std::to_string(GetLastError()));
        return Buffer;
    }

    void FreeBuffer(void* Buffer, std::size_t) override { VirtualFree(Buffer, 0, MEM_RELEASE); }

private:
    HANDLE Device;
};

}  // namespace

std::unique_ptr<DeviceHandle> OpenWin32Device() {
    HANDLE Device = CreateFileA(KESTREL_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (Device == INVALID_HANDLE_VALUE) {
        throw Error("CreateFile " KESTREL_USER_PATH, "error " + std::to_string(GetLastError()));
    }
    return std::make_unique<Win32Device>(Device);
}

}  // namespace kestrel::client
