# Reader detection through the dispatch with the program's udev inventory and a reader faked by
# umockdev (cmake/deps-udev.cmake).
bv_umockdev_tests(test_commands_detect_readers_beds
                  ${CMAKE_CURRENT_LIST_DIR}/detect_readers_beds.cpp)
