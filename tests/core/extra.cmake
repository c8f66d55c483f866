# Session expiry, scan and archive times, upload tokens and the download names' stamps, in a zone
# that is not UTC.
include(${CMAKE_SOURCE_DIR}/tests/local_zone.cmake)
bv_tests_in_local_zone(test_core_session_test test_core_scanner_test
                       test_core_scanner_workspace_test test_core_reconciliation_test
                       test_core_download_test)
