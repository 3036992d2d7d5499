/* Compiled with the i686-w64-mingw32 cross compiler against its DDK headers
 * (to assembly only): every size, alignment and offset that
 * kernel_records.def names, as lines "->Symbol $Value" in the assembly, from
 * which check-layouts.sh makes a header of constants. Nothing of the DDK
 * reaches the project's sources. */
#include <ddk/wdm.h>
#include <stddef.h>

#define EMIT(Symbol, Value) __asm__ volatile("\n.ascii \"->" #Symbol " %0\"" : : "i"(Value))
#define RECORD(Type)                                \
    EMIT(DDK_SIZE_##Type, sizeof(Type));            \
    EMIT(DDK_ALIGN_##Type, _Alignof(Type));
#define MEMBER(Type, Symbol, Path) EMIT(DDK_OFFSET_##Type##_##Symbol, offsetof(Type, Path));

void Probe(void) {
#include "kernel_records.def"
}
