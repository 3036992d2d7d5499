# kestrel_loader_tests: the PE loader of the simulated machine, on the small
# probe images and on kestrel.sys built by cmake/windows_image.cmake.
if(TARGET kestrel_image)
  add_dependencies(${target} kestrel_image)
  target_compile_definitions(${target} PRIVATE KESTREL_IMAGE_DIR="${KESTREL_IMAGE_DIR}")
endif()
