// Numbers the driver writes for applications (slot length words, slot
// indices) are unsigned 32-bit little-endian whatever the processor's order.
#pragma once

#include "platform/kernel.h"

inline VOID StoreUlongLittleEndian(PUCHAR Destination, ULONG Value) {
    Destination[0] = (UCHAR)(Value & 0xFF);
    Destination[1] = (UCHAR)((Value >> 8) & 0xFF);
    Destination[2] = (UCHAR)((Value >> 16) & 0xFF);
    Destination[3] = (UCHAR)((Value >> 24) & 0xFF);
}
