# Reader detection through the dispatch with the program's udev inventory and a reader faked by
# umockdev (cmake/deps-udev.cmake).
bv_umockdev_tests(test_commands_detect_readers_beds
                  ${CMAKE_CURRENT_LIST_DIR}/detect_readers_beds.cpp)
# Pairing's first sync window, the terminal poll, scan times and the archive and pending rules
# that compare them, in a zone that is not UTC.
include(${CMAKE_SOURCE_DIR}/tests/local_zone.cmake)
bv_tests_in_local_zone(test_commands_terminal_commands_test test_commands_terminal_poll_command_test
                       test_commands_identify_command_test test_commands_attendance_commands_test
                       test_commands_status_commands_test test_commands_cache_commands_test)
