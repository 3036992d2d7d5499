# kestrel_client_tests: the client library over the emulated I/O manager.
target_link_libraries(${target} PRIVATE kestrel_client_emulated)
