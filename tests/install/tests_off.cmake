# Run with `cmake -P` (SOURCE, BINARY, GENERATOR, CXX, C, WERROR): configures and builds the source
# tree as scripts/run does (its default settings, the tests off, and the target it builds, all read
# from scripts/run itself; warnings as errors too when WERROR is on), and fails when that build registers a test or looked for a library
# only the tests use (what a new user's first run must not need installed). The build stays in
# BINARY: install.prefix installs it with the README's command, and a later run of this test
# configures afresh but builds only what changed.
file(STRINGS "${SOURCE}/scripts/run" defaults_line REGEX "^defaults=\\(.*\\)$")
file(STRINGS "${SOURCE}/scripts/run" build_line REGEX "^cmake --build ")
if(NOT defaults_line MATCHES "^defaults=\\((.*)\\)$")
    message(FATAL_ERROR "scripts/run names no defaults=(...) line: this test reads its settings")
endif()
separate_arguments(defaults UNIX_COMMAND "${CMAKE_MATCH_1}")
if(WERROR)
    list(APPEND defaults -DBV_WERROR=ON)
endif()
if(NOT build_line MATCHES "^cmake --build \"\\$build\"(.*)$")
    message(FATAL_ERROR "scripts/run has no `cmake --build \"$build\"` line: this test builds as "
                        "it does")
endif()
separate_arguments(build_arguments UNIX_COMMAND "${CMAKE_MATCH_1}")

# A fresh cache: every package is looked for again, as in a new user's first run. The install
# list goes too: configuring must make it, so that a root install later writes into a file of the
# build's owner (install.prefix checks that root leaves it so).
file(REMOVE "${BINARY}/CMakeCache.txt" "${BINARY}/install_manifest.txt")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
            "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_COMPILER=${C}" ${defaults}
    RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring as scripts/run does failed:\n${output}")
endif()

if(NOT EXISTS "${BINARY}/install_manifest.txt")
    message(FATAL_ERROR "configuring made no install list: a root install would leave a "
                        "root-owned one in the build, which its owner could not write")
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

execute_process(COMMAND ${CMAKE_COMMAND} --build "${BINARY}" ${build_arguments}
                RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "building as scripts/run does failed:\n${output}")
endif()
message("passed: tests_off")
