// Pool tags of every block the driver allocates. A tag names the four
// characters of a block's owner as they stand in memory.
#pragma once

#include "platform/kernel.h"

constexpr ULONG MakePoolTag(char A, char B, char C, char D) {
    return (ULONG)(UCHAR)A | ((ULONG)(UCHAR)B << 8) | ((ULONG)(UCHAR)C << 16) | ((ULONG)(UCHAR)D << 24);
}

constexpr ULONG FILTER_MODULE_TAG = MakePoolTag('F', 'i', 'l', 't');       // FilterModule
constexpr ULONG CLONE_OID_REQUEST_TAG = MakePoolTag('F', 'T', 'n', 'd');   // cloned OID request
constexpr ULONG CAPTURE_SESSION_TAG = MakePoolTag('S', 't', 'r', 'm');     // CaptureSession
constexpr ULONG WAIT_ENTRY_TAG = MakePoolTag('G', 'i', 'm', 'g');          // WaitEntry
constexpr ULONG FRAME_COPY_TAG = MakePoolTag('N', 'e', 't', 'B');          // temporary frame copy
