# kestrel.sys, the driver as Windows loads it: image/ cross-compiled with the
# i686-w64-mingw32 toolchain as a project of its own (the main build uses the
# host compiler), and the check of the linked image. The Windows package that
# ships it is cmake/windows_package.cmake.
include(ExternalProject)

# A missing tool is recorded like a missing library, so that one configure run
# names every missing package (cmake/packages.cmake); -DKESTREL_WINDOWS_IMAGE=OFF
# builds without the image.
find_program(KESTREL_MINGW_CXX i686-w64-mingw32-g++)
if(NOT KESTREL_MINGW_CXX)
  kestrel_missing_package(g++-mingw-w64-i686 "kestrel.sys (i686-w64-mingw32-g++)")
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  kestrel_missing_package(python3 "the check of kestrel.sys")
endif()

set(KESTREL_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)
set(KESTREL_IMAGE ${KESTREL_IMAGE_DIR}/kestrel.sys)
set(KESTREL_IMPORT_LIB_DIR /usr/i686-w64-mingw32/lib CACHE PATH "The cross toolchain's import libraries")

# A project of this repository cross-compiled for 32-bit Windows, a build of
# its own in BINARY, always stepped into: its own build decides whether a
# source changed. The further arguments are the files it makes. The package
# (cmake/windows_package.cmake) builds windows/ the same way.
function(kestrel_add_cross_project NAME SOURCE BINARY)
  ExternalProject_Add(${NAME}
    SOURCE_DIR ${SOURCE}
    BINARY_DIR ${BINARY}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
      -DCMAKE_BUILD_TYPE=
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${ARGN}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endfunction()

kestrel_add_cross_project(kestrel_image ${PROJECT_SOURCE_DIR}/image ${KESTREL_IMAGE_DIR}
  ${KESTREL_IMAGE} ${KESTREL_IMAGE_DIR}/loader_probe.sys ${KESTREL_IMAGE_DIR}/loader_probe_unknown_import.sys)

# The image check, and the check's own test on damaged copies of the image.
set(KESTREL_IMAGE_CHECK_ARGS
  --import-library ${KESTREL_IMPORT_LIB_DIR}/libntoskrnl.a
  --import-library ${KESTREL_IMPORT_LIB_DIR}/libhal.a
  --import-library ${KESTREL_IMPORT_LIB_DIR}/libndis.a)
add_test(NAME kestrel_image_check
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/image/check_image.py ${KESTREL_IMAGE} ${KESTREL_IMAGE_CHECK_ARGS})
add_test(NAME kestrel_image_check_rejects_damaged_images
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/image/check_image_test.py ${KESTREL_IMAGE} ${KESTREL_IMAGE_CHECK_ARGS})
