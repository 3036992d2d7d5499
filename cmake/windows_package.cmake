# The package a Windows user installs and builds on, made by the default
# build: the directory install-package/ and the same files in
# kestrel-<version>-windows-x86.zip, both in the build directory. It holds
# kestrel.sys (cmake/windows_image.cmake), its INF, and what the project
# windows/ cross-compiles: kestrel.exe (kestrel live over the driver),
# kestrel_client.dll (the C interface) with its import library and .def, and
# the C++ client library; the headers; and INSTALL.txt (how to install,
# uninstall, check and build against it). Every file is one
# kestrel_package_file line below; tests/package/ checks the zip against its
# own list of what the package must hold.

set(KESTREL_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
set(KESTREL_WINDOWS_CLIENT_LIBRARY ${KESTREL_WINDOWS_DIR}/libkestrel_client.a)
set(KESTREL_WINDOWS_DLL ${KESTREL_WINDOWS_DIR}/kestrel_client.dll)
set(KESTREL_WINDOWS_IMPORT_LIBRARY ${KESTREL_WINDOWS_DIR}/libkestrel_client.dll.a)
set(KESTREL_WINDOWS_TOOL ${KESTREL_WINDOWS_DIR}/kestrel.exe)

# kestrel.exe writes PNG through zlib, linked from the cross toolchain's.
if(NOT EXISTS ${KESTREL_IMPORT_LIB_DIR}/libz.a)
  kestrel_missing_package(libz-mingw-w64-dev "kestrel.exe of the Windows package (zlib for i686-w64-mingw32)")
endif()

# Cross-compiled as the image is (cmake/windows_image.cmake).
kestrel_add_cross_project(kestrel_windows ${PROJECT_SOURCE_DIR}/windows ${KESTREL_WINDOWS_DIR}
  ${KESTREL_WINDOWS_CLIENT_LIBRARY} ${KESTREL_WINDOWS_DLL} ${KESTREL_WINDOWS_IMPORT_LIBRARY} ${KESTREL_WINDOWS_TOOL})

# INSTALL.txt with the version filled in and Windows line ends (Notepad
# before Windows 10 shows a file of LF line ends as one line).
set(KESTREL_PACKAGE_TEXT_DIR ${CMAKE_BINARY_DIR}/package-texts)
configure_file(${PROJECT_SOURCE_DIR}/install/INSTALL.txt ${KESTREL_PACKAGE_TEXT_DIR}/INSTALL.txt
               @ONLY NEWLINE_STYLE WIN32)

set(KESTREL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/install-package)
set(KESTREL_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/kestrel-${PROJECT_VERSION}-windows-x86.zip)
set(KESTREL_PACKAGE_PATHS "")
set(KESTREL_PACKAGE_SOURCES "")
set(KESTREL_PACKAGE_COPY_COMMANDS "")

# PATH in the package (forward slashes) comes from the file SOURCE.
macro(kestrel_package_file path source)
  get_filename_component(package_file_dir ${KESTREL_PACKAGE_DIR}/${path} DIRECTORY)
  list(APPEND KESTREL_PACKAGE_PATHS ${path})
  list(APPEND KESTREL_PACKAGE_SOURCES ${source})
  list(APPEND KESTREL_PACKAGE_COPY_COMMANDS
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_file_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${KESTREL_PACKAGE_DIR}/${path})
endmacro()

kestrel_package_file(INSTALL.txt ${KESTREL_PACKAGE_TEXT_DIR}/INSTALL.txt)
# The driver: netcfg installs it from the folder that holds both files.
kestrel_package_file(kestrel.sys ${KESTREL_IMAGE})
kestrel_package_file(kestrel.inf ${PROJECT_SOURCE_DIR}/install/kestrel.inf)
# The capture tool, and the C interface's DLL beside it (where a program
# built in this folder finds it).
kestrel_package_file(kestrel.exe ${KESTREL_WINDOWS_TOOL})
kestrel_package_file(kestrel_client.dll ${KESTREL_WINDOWS_DLL})
# The headers, as the sources include them (-I include).
kestrel_package_file(include/kestrel.h ${PROJECT_SOURCE_DIR}/include/kestrel.h)
kestrel_package_file(include/client/kestrel_client.h ${PROJECT_SOURCE_DIR}/client/kestrel_client.h)
kestrel_package_file(include/client/frame_order.h ${PROJECT_SOURCE_DIR}/client/frame_order.h)
kestrel_package_file(include/client/win32_device.h ${PROJECT_SOURCE_DIR}/client/win32_device.h)
kestrel_package_file(include/client/win32_results.h ${PROJECT_SOURCE_DIR}/client/win32_results.h)
kestrel_package_file(include/client/kestrel_c.h ${PROJECT_SOURCE_DIR}/client/kestrel_c.h)
# The libraries: the C++ one, and the DLL's import library and exports.
kestrel_package_file(lib/libkestrel_client.a ${KESTREL_WINDOWS_CLIENT_LIBRARY})
kestrel_package_file(lib/libkestrel_client.dll.a ${KESTREL_WINDOWS_IMPORT_LIBRARY})
kestrel_package_file(lib/kestrel_client.def ${PROJECT_SOURCE_DIR}/client/c/kestrel_client.def)

# The directory is made afresh each time, so that it holds exactly the files
# above; the zip holds the directory's files, named from its top.
add_custom_command(
  OUTPUT ${KESTREL_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KESTREL_PACKAGE_DIR} ${KESTREL_PACKAGE_ZIP}
  ${KESTREL_PACKAGE_COPY_COMMANDS}
  COMMAND ${CMAKE_COMMAND} -E chdir ${KESTREL_PACKAGE_DIR}
          ${CMAKE_COMMAND} -E tar cf ${KESTREL_PACKAGE_ZIP} --format=zip ${KESTREL_PACKAGE_PATHS}
  DEPENDS ${KESTREL_PACKAGE_SOURCES} kestrel_image kestrel_windows
  COMMENT "Packaging for Windows: install-package/ and ${KESTREL_PACKAGE_ZIP}"
  VERBATIM)
add_custom_target(kestrel_windows_package ALL DEPENDS ${KESTREL_PACKAGE_ZIP})
