# Run with `cmake -P` (SOURCE, BINARY, GENERATOR, CXX, C): configures the source tree with the tests
# off, as scripts/run builds it, and fails when that build registers a test or looked for a
# library only the tests use (what a new user's first run must not need installed).
file(REMOVE_RECURSE "${BINARY}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
            "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_COMPILER=${C}" -DBV_BUILD_TESTS=OFF
            -DBV_BUILD_INSTALLER_CANVAS=OFF
    RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring with the tests off failed:\n${output}")
endif()

# The libraries only the tests use: the test frameworks, the benchmarks, the test peers' HTTP
# servers and the simulated devices.
set(test_only "GTest|GTEST|GMock|GMOCK|gmock|benchmark|HTTPLIB|httplib|MICROHTTPD|microhttpd")
string(APPEND test_only "|UMOCKDEV|umockdev")
file(STRINGS "${BINARY}/CMakeCache.txt" found REGEX "(${test_only})")
if(found)
    list(JOIN found "\n" found)
    message(FATAL_ERROR "a build with the tests off looked for test-only libraries:\n${found}")
endif()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY "${BINARY}"
                OUTPUT_VARIABLE listed ERROR_VARIABLE listed)
if(NOT listed MATCHES "Total Tests: 0")
    message(FATAL_ERROR "a build with the tests off registers tests:\n${listed}")
endif()
file(REMOVE_RECURSE "${BINARY}")
message("passed: tests_off")
