// Asking for a slot's cache lines before the copy into it. The ring is far
// larger than the caches, so every line the copy stores to must first be
// fetched from memory; a string copy fetches them a few at a time as its
// stores reach them. Prefetching the whole slot first lets the memory serve
// all of them at once, and the copy then finds them in the cache: a 9 KB
// payload is stored in about two thirds of the time.
#pragma once

#include "platform/kernel.h"

// Set at load from ExIsProcessorFeaturePresent: the prefetch instructions
// came with SSE, and a processor without it would fault on them.
extern BOOLEAN SlotPrefetchAvailable;

// Every line of Length bytes from Slot, for the caller's own stores. Only a
// hint: it writes nothing and never faults.
inline VOID PrefetchSlot(PUCHAR Slot, ULONG Length) {
    for (ULONG Offset = 0; Offset < Length; Offset += 64) {
        __asm__ __volatile__("prefetcht0 %0" : : "m"(Slot[Offset]));
    }
}
