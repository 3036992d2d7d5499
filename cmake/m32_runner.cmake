# How 32-bit x86 programs of a KESTREL_M32 build are run. Some x86-64 kernels
# refuse i386 executables (IA-32 emulation off: execve gives ENOEXEC). There
# the programs run under qemu-user's qemu-i386, set as the cross-compiling
# emulator so that gtest's test discovery and ctest both go through it.
#
#   KESTREL_M32_EMULATOR  ""      decide by running a small 32-bit program (default)
#                         OFF     always run natively
#                         <path>  always run under that emulator
set(KESTREL_M32_EMULATOR "" CACHE STRING "Emulator for 32-bit programs: empty to probe, OFF for native, or a path")

if(KESTREL_M32_EMULATOR STREQUAL "")
  set(probe_dir ${CMAKE_BINARY_DIR}/m32_probe)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return sizeof(void*) == 4 ? 0 : 1; }\n")
  try_run(m32_probe_run m32_probe_compiled ${probe_dir}/build ${probe_dir}/probe.c
          COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32
          COMPILE_OUTPUT_VARIABLE m32_probe_compile_output)
  if(NOT m32_probe_compiled)
    message(FATAL_ERROR "cannot build a 32-bit x86 program (install g++-multilib):\n${m32_probe_compile_output}")
  endif()
  if(m32_probe_run STREQUAL "0")
    set(m32_runner native)
  else()
    find_program(KESTREL_QEMU_I386 qemu-i386)
    if(NOT KESTREL_QEMU_I386)
      message(FATAL_ERROR "this kernel does not run 32-bit x86 programs and qemu-i386 is missing (install qemu-user)")
    endif()
    set(m32_runner ${KESTREL_QEMU_I386})
  endif()
elseif(KESTREL_M32_EMULATOR STREQUAL "OFF")
  set(m32_runner native)
else()
  set(m32_runner ${KESTREL_M32_EMULATOR})
endif()

if(m32_runner STREQUAL "native")
  message(STATUS "32-bit programs run natively")
else()
  message(STATUS "32-bit programs run under ${m32_runner}")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${m32_runner})
  # qemu-user runs one guest program; a death test that re-executes its own
  # binary would exec an i386 image the kernel refuses, so death tests fork.
  add_compile_definitions(KESTREL_M32_EMULATED=1)
endif()
