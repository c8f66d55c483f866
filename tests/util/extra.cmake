# RFC 3339 times read and written, in a zone that is not UTC.
include(${CMAKE_SOURCE_DIR}/tests/local_zone.cmake)
bv_tests_in_local_zone(test_util_time_test)
