// The project's kernel records against the cross toolchain's DDK, for 32-bit
// x86: compiled (syntax only) by check-layouts.sh with each i386 compiler,
// with ddk_layout.h, the constants that ddk_probe.c recorded from the DDK.
// Every size and offset must be the DDK's; the alignment at least the DDK's
// (Windows declares some records DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT)
// where the DDK of the cross toolchain does not).
#include "platform/kernel.h"

#include "ddk_layout.h"

#if !defined(__i386__)
#error "the layout checks are for 32-bit x86"
#endif

#define RECORD(Type)                                                                             \
    static_assert(sizeof(Type) == DDK_SIZE_##Type, #Type ": size differs from the DDK's");     \
    static_assert(alignof(Type) >= DDK_ALIGN_##Type, #Type ": aligned less than in the DDK");
#define MEMBER(Type, Symbol, Path)                                                               \
    static_assert(__builtin_offsetof(Type, Path) == DDK_OFFSET_##Type##_##Symbol,                \
                  #Type "." #Path ": offset differs from the DDK's");

#include "kernel_records.def"
