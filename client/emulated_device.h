// The client's device handle on Linux: the Win32-like calls of the emulated
// I/O manager, so that applications and tools run the same client code as on
// Windows against the driver loaded into the simulated machine.
#pragma once

#include <memory>

#include "client/kestrel_client.h"
#include "machine/io/io_manager.h"

namespace kestrel::client {

// Opens "\\.\KESTREL" through Io; throws Error when the open is refused.
std::unique_ptr<DeviceHandle> OpenEmulatedDevice(machine::IoManager& Io);

}  // namespace kestrel::client
