# The records' time fields, read in a zone that is not UTC.
include(${CMAKE_SOURCE_DIR}/tests/local_zone.cmake)
bv_tests_in_local_zone(test_records_records_test)
