# kestrel_demo_tests: the demo's core (tools/kestrel), without the tool's main().
target_link_libraries(${target} PRIVATE kestrel_demo_core)
