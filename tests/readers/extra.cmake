# The digest table the program links: a test program without the test peers (so without the
# stand-ins' table) must refuse the stand-in runtime that lies beside it.
add_executable(test_readers_release_digests ${CMAKE_CURRENT_LIST_DIR}/release_digests.cpp)
target_link_libraries(test_readers_release_digests PRIVATE bv_readers GTest::gtest_main)
add_dependencies(test_readers_release_digests bv_secugen_standin_sgimage
                 bv_secugen_standin_sgfpamx bv_secugen_standin_sgfplib bv_secugen_standin_sgnfiq
                 bv_secugen_standin_sgfdu03)
gtest_discover_tests(test_readers_release_digests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 60)
# The terminal's windows and event times, in a zone that is not UTC.
include(${CMAKE_SOURCE_DIR}/tests/local_zone.cmake)
bv_tests_in_local_zone(test_readers_terminal_sync_test)
