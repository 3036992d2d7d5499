# kestrel_faults_tests: reads the driver's sources to count its calls of
# fallible services.
target_compile_definitions(${target} PRIVATE KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
