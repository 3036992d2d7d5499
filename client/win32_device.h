// The client's device handle on Windows: CreateFile on the control device,
// overlapped DeviceIoControl, CancelIoEx and VirtualAlloc'ed capture buffers.
#pragma once

#include <memory>

#include "client/kestrel_client.h"

namespace kestrel::client {

// Opens "\\.\KESTREL"; throws Error when the device cannot be opened.
std::unique_ptr<DeviceHandle> OpenWin32Device();

}  // namespace kestrel::client
