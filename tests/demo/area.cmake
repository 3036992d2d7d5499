# kestrel_demo_tests: the demo's core (tools/kestrel), without the tool's main();
# and, where the tool is built, the demo command run as a program (the replay
# tests' process helpers).
target_link_libraries(${target} PRIVATE kestrel_demo_core)
if(TARGET kestrel)
  add_dependencies(${target} kestrel)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/replay/replay_harness.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/replay ${KESTREL_TOOL_PCAP_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE ${KESTREL_TOOL_PCAP_LIBRARY})
  target_compile_definitions(${target} PRIVATE KESTREL_TOOL_BUILT=1 KESTREL_TOOL="$<TARGET_FILE:kestrel>")
else()
  target_compile_definitions(${target} PRIVATE KESTREL_TOOL_BUILT=0)
endif()
